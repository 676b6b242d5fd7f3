"""KOVRANT: H-transform coded 16-bit images as NumPy arrays.

    import kovrant
    image = kovrant.read("m51.H")          # image.data: int16 (rows, columns); image.header: cards
    kovrant.write("copy.H", image.data, header=image.header)

read() and decompress() decode a compressed file (from a path, or from any object with the
buffer protocol) into an Image; info() reads only its headers; compress() and write() make
such files from int16 or int32 arrays; to_fits() gives exactly the bytes that the kovrant
command writes. A file that cannot be decoded raises kovrant.Error (a ValueError) with the
command's message; a file that cannot be read raises the usual OSError. The library releases
the GIL while it decodes or encodes, so threads run in parallel.

Submodules: kovrant.numcodecs (a codec for Zarr arrays) and kovrant.dask (lazy arrays and
batch conversion on a Dask cluster; also `python3 -m kovrant.dask`).
"""

from __future__ import annotations

import contextlib
import operator
import os
import re
import secrets
import time
from typing import Any, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _kovrant
from ._kovrant import Error, __version__

__all__ = [
    "Error", "Image", "Info", "__version__", "read", "decompress", "info", "compress", "write",
    "to_fits", "derived_name",
]

Error.__module__ = __name__

PathLike = Union[str, "os.PathLike[str]"]

_CARD = 80
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([ED][+-]?\d+)?")


def _card_value(cards: Sequence[str], keyword: str) -> Optional[float]:
    """The value of the first card named `keyword` whose value is a number, else None."""
    name = keyword.ljust(8) + "= "
    for card in cards:
        if card.startswith(name):
            text = card[10:].split("/", 1)[0].strip()
            if _NUMBER.fullmatch(text):
                return float(text.replace("D", "E"))
    return None


def _usable_memory() -> int:
    """The memory this process may use, in bytes: physical memory, or the memory limit of
    its cgroup where one is set and smaller; 0 when neither is known."""
    try:
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        memory = 0
    try:
        with open("/proc/self/cgroup") as f:
            groups = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError:
        groups = []
    for _, controllers, group in groups:
        if controllers == "":
            names = [f"/sys/fs/cgroup{group}/memory.max"]
        elif "memory" in controllers.split(","):
            names = [f"/sys/fs/cgroup/memory{group}/memory.limit_in_bytes"]
        else:
            continue
        for name in names:
            try:
                with open(name) as f:
                    text = f.read().strip()
            except OSError:
                continue
            if text.isdigit() and int(text) < 2**62 and (memory == 0 or int(text) < memory):
                memory = int(text)
    return memory


def _pixel_limit(max_pixels: Optional[int]) -> int:
    """The pixel limit for the library: max_pixels, or for None what the command's -M is by
    default, as many pixels of 4 bytes as the process's memory holds; 0 means no limit."""
    if max_pixels is None:
        memory = _usable_memory()
        return max(1, memory // 4) if memory else 0
    limit = operator.index(max_pixels)
    if limit < 0:
        raise ValueError(f"max_pixels must be 0 (no limit) or more, not {limit}")
    return limit


def _threads(threads: int) -> int:
    count = operator.index(threads)
    if count < 0:
        raise ValueError(f"threads must be 0 (every core) or more, not {count}")
    return count


def _now() -> int:
    """The time for the COMMENT card: SOURCE_DATE_EPOCH when it holds a whole number, else now."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    return int(epoch) if epoch.isdigit() else int(time.time())


@contextlib.contextmanager
def _replacing(path: PathLike, prefix: str = ".kovrant-") -> Iterator[int]:
    """A descriptor of a new file beside `path`, renamed to `path` when the block ends
    without an exception and removed when it raises: the final name only ever holds a
    complete file, and an existing file stays until it is replaced."""
    path = os.fspath(path)
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f"{prefix}{secrets.token_hex(6)}-{name}")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        try:
            yield fd
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _write_all(fd: int, data: bytes) -> None:
    with memoryview(data) as view:
        while view:
            view = view[os.write(fd, view):]


class Image:
    """A decoded image.

    data    the pixels, a NumPy int16 array of shape (rows, columns) in C order, holding the
            values exactly as the FITS output stores them (the low 16 bits)
    header  the file's own header cards, 80-character str each (latin-1), END excluded;
            empty for a headerless file
    scale   the quantization scale of the stream (0 or 1: lossless)
    """

    __slots__ = ("data", "header", "scale")

    def __init__(self, data: np.ndarray, header: List[str], scale: int) -> None:
        self.data = data
        self.header = header
        self.scale = scale

    @property
    def shape(self) -> Tuple[int, int]:
        """(rows, columns)."""
        return self.data.shape

    def physical(self) -> np.ndarray:
        """The physical values, BSCALE * data + BZERO from the header (0 and 1 when absent):
        uint16 for BZERO 32768 with BSCALE 1, int32 for another whole BZERO with BSCALE 1,
        float64 otherwise. Always a new array."""
        bzero = _card_value(self.header, "BZERO")
        bscale = _card_value(self.header, "BSCALE")
        bzero = 0.0 if bzero is None else bzero
        bscale = 1.0 if bscale is None else bscale
        if bscale == 1.0 and bzero == 32768.0:
            return self.data.view(np.uint16) ^ np.uint16(0x8000)
        if bscale == 1.0 and bzero.is_integer() and -(2**31) + 32768 <= bzero <= 2**31 - 32768:
            return self.data.astype(np.int32) + np.int32(bzero)
        return self.data * bscale + bzero

    def __repr__(self) -> str:
        rows, columns = self.data.shape
        return f"<kovrant.Image {rows} x {columns}, scale {self.scale}, {len(self.header)} header cards>"


class Info(NamedTuple):
    """What the headers of a compressed file say: shape (rows, columns), the quantization
    scale, the header kind ("plain", "compact" or "none") and the header cards (END excluded)."""

    shape: Tuple[int, int]
    scale: int
    kind: str
    header: List[str]


def decompress(data: Any, smooth: bool = False, threads: int = 1, out: Optional[np.ndarray] = None,
               max_pixels: Optional[int] = None) -> Image:
    """Decodes a compressed file held in memory.

    data        any object with the buffer protocol (bytes, bytearray, memoryview, a NumPy
                uint8 array, an mmap); it is read in place, not copied
    smooth      smooth while reconstructing (the command's -s; for lossy files)
    threads     threads for this image; 0 means every core
    out         a C-contiguous int16 array of the image's shape to decode into; the Image's
                data is then this array
    max_pixels  refuse images of more pixels (the command's -M); None: the command's
                default, what the process's memory holds at 4 bytes a pixel; 0: no limit

    Raises kovrant.Error with the command's message when the data are no valid file.
    """
    pixels, header, scale = _kovrant.decode(data, bool(smooth), _threads(threads), _pixel_limit(max_pixels),
                                            out, False)
    return Image(pixels, header, scale)


def read(path: PathLike, smooth: bool = False, threads: int = 1, out: Optional[np.ndarray] = None,
         max_pixels: Optional[int] = None) -> Image:
    """Reads and decodes the compressed file at `path`; the options are those of decompress().

    A missing or unreadable file raises OSError; a file that cannot be decoded raises
    kovrant.Error with the command's message."""
    pixels, header, scale = _kovrant.decode_file(os.fsencode(path), bool(smooth), _threads(threads),
                                                 _pixel_limit(max_pixels), out)
    return Image(pixels, header, scale)


def info(source: Union[PathLike, Any], max_pixels: Optional[int] = None) -> Info:
    """Reads the headers of a compressed file, a path (str or os.PathLike; only the headers
    are read from it) or an object with the buffer protocol: its shape, scale, header kind
    and cards. Raises as read() does."""
    limit = _pixel_limit(max_pixels)
    if isinstance(source, (str, os.PathLike)):
        rows, columns, scale, kind, header = _kovrant.read_header_file(os.fsencode(source), limit)
    else:
        rows, columns, scale, kind, header = _kovrant.read_header(source, limit)
    return Info((rows, columns), scale, kind, header)


def to_fits(data: Any, now: Optional[float] = None, smooth: bool = False, threads: int = 1,
            max_pixels: Optional[int] = None) -> bytes:
    """The FITS file that the kovrant command writes for the compressed file held in `data`,
    byte for byte. `now` (seconds since 1970) is the time in the COMMENT card of a copied
    header; None takes SOURCE_DATE_EPOCH when it is set, else the current time. The other
    options are those of decompress()."""
    stamp = _now() if now is None else int(now)
    return _kovrant.to_bytes(data, "fits", bool(smooth), stamp, _pixel_limit(max_pixels), _threads(threads))


def _header_cards(header: Sequence[Union[str, bytes]], shape: Tuple[int, int]) -> List[bytes]:
    if isinstance(header, (str, bytes)):
        raise TypeError("header must be a list of card strings, not one string")
    cards = []
    for number, card in enumerate(header):
        if isinstance(card, str):
            try:
                card = card.encode("latin-1")
            except UnicodeEncodeError:
                raise ValueError(f"header card {number} holds a character outside latin-1: {card!r}") from None
        elif not isinstance(card, bytes):
            raise TypeError(f"header card {number} must be a str, not {type(card).__name__}")
        if len(card) > _CARD:
            raise ValueError(f"header card {number} is {len(card)} characters long, more than {_CARD}: {card!r}")
        if card.rstrip() == b"END":
            raise ValueError(f"header card {number} is END; leave it out, it is added")
        cards.append(card.ljust(_CARD))
    text = [card.decode("latin-1") for card in cards]
    rows, columns = shape
    for keyword, size, what in (("NAXIS1", columns, "columns"), ("NAXIS2", rows, "rows")):
        value = _card_value(text, keyword)
        if value is not None and value != size:
            raise ValueError(f"header says {keyword} = {value:g}, but the array has {size} {what}")
    cards.append(b"END".ljust(_CARD))
    return cards


def _pixels(array: Any, caller: str) -> np.ndarray:
    a = np.asarray(array)
    if a.dtype.kind != "i" or a.dtype.itemsize not in (2, 4):
        raise TypeError(f"kovrant.{caller} takes an int16 or int32 array, not {a.dtype}"
                        + (" (convert it with astype(numpy.int32))" if a.dtype.kind == "u" else ""))
    if a.ndim != 2:
        raise ValueError(f"kovrant.{caller} takes a 2-D array (rows, columns), not one of {a.ndim} dimensions")
    if a.size == 0:
        raise ValueError(f"kovrant.{caller} takes a non-empty array, not one of shape {a.shape}")
    return np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))


def compress(array: Any, scale: int = 1, header: Optional[Sequence[str]] = None, compact: bool = False,
             threads: int = 1) -> bytes:
    """Compresses a 2-D int16 or int32 array (any byte order or memory layout) into the bytes
    of a compressed file.

    scale    quantization scale: 0 or 1 is lossless, larger values are lossy
    header   the FITS header cards to put in front (str of up to 80 characters each, padded;
             END is added); None gives a headerless stream. NAXIS1 and NAXIS2, when present,
             must match the array's columns and rows.
    compact  write the header in the compact line form
    threads  threads for this image; 0 means every core

    Another dtype raises TypeError; another number of dimensions, an empty array or a header
    that disagrees with the array raise ValueError."""
    pixels = _pixels(array, "compress")
    if compact and header is None:
        raise ValueError("compact=True needs a header")
    cards = None if header is None else _header_cards(header, pixels.shape)
    return _kovrant.encode(pixels, operator.index(scale), cards, bool(compact), _threads(threads))


def write(path: PathLike, array: Any, scale: int = 1, header: Optional[Sequence[str]] = None,
          compact: bool = False, threads: int = 1) -> None:
    """Compresses `array` as compress() does and writes the file at `path`. The file appears
    under its name only when complete; an existing file is replaced."""
    data = compress(array, scale=scale, header=header, compact=compact, threads=threads)
    with _replacing(path) as fd:
        _write_all(fd, data)


def derived_name(path: PathLike, out_dir: Optional[PathLike] = None, output: str = "fits") -> str:
    """The output name the kovrant command derives for `path`: the file name cut at its first
    '.', plus ".fit" (".png" for png output), in out_dir or beside the input."""
    folder, name = os.path.split(os.fspath(path))
    stem = name.split(".", 1)[0]
    suffix = ".png" if output == "png" else ".fit"
    return os.path.join(folder if out_dir is None else os.fspath(out_dir), stem + suffix)
