# The compiled core of the kovrant package; use the functions of kovrant itself.
from typing import Any, List, Optional, Tuple

import numpy as np

__version__: str

class Error(ValueError):
    """A file that cannot be decoded or an image that cannot be encoded; the command's message."""

def decode(data: Any, smooth: bool, threads: int, max_pixels: int, out: Optional[np.ndarray],
           wide: bool) -> Tuple[np.ndarray, List[str], int]: ...
def read_header(data: Any, max_pixels: int) -> Tuple[int, int, int, str, List[str]]: ...
def to_bytes(data: Any, output_format: str, smooth: bool, now: int, max_pixels: int, threads: int) -> bytes: ...
def encode(array: np.ndarray, scale: int, cards: Optional[List[bytes]], compact: bool, threads: int) -> bytes: ...
