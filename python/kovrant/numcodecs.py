"""A numcodecs codec that stores 2-D int16 and int32 chunks as compressed files (a chunk of
shape (1, ..., rows, columns), one image of a stack, counts as 2-D).

    import zarr, kovrant.numcodecs
    z = zarr.array(image, chunks=(512, 512), compressor=kovrant.numcodecs.Kovrant(scale=1))

The codec id is "kovrant"; numcodecs finds it through its "numcodecs.codecs" entry point, so
a reader (a Dask worker, say) needs no import. An int16 chunk becomes a headerless stream; an
int32 chunk carries a short compact header whose DATATYPE card says so, and it comes back as
int32 (exactly for lossless scales as long as the values stay within about +-2**28).
"""

from __future__ import annotations

import operator
from typing import Any, Optional

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_ndarray, ndarray_copy
from numcodecs.registry import register_codec

import kovrant
from kovrant import _kovrant

_WIDE = "DATATYPE= 'INTEGER*4'"


def _wide_header(rows: int, columns: int) -> list:
    return [
        "SIMPLE  =                    T",
        "BITPIX  =                   32",
        "NAXIS   =                    2",
        f"NAXIS1  = {columns:20d}",
        f"NAXIS2  = {rows:20d}",
        _WIDE,
    ]


class Kovrant(Codec):
    """Compresses 2-D int16 or int32 chunks; scale 0 or 1 is lossless."""

    codec_id = "kovrant"

    def __init__(self, scale: int = 1) -> None:
        scale = operator.index(scale)
        if scale < 0:
            raise ValueError(f"scale must be 0 or more, not {scale}")
        self.scale = scale

    def encode(self, buf: Any) -> bytes:
        chunk = ensure_ndarray(buf)
        # A chunk of a stack of images, (1, ..., rows, columns), is one image.
        if chunk.ndim > 2 and all(side == 1 for side in chunk.shape[:-2]):
            chunk = chunk.reshape(chunk.shape[-2:])
        if chunk.dtype.kind == "i" and chunk.dtype.itemsize == 4 and chunk.ndim == 2:
            return kovrant.compress(chunk, scale=self.scale, header=_wide_header(*chunk.shape), compact=True)
        return kovrant.compress(chunk, scale=self.scale)

    def decode(self, buf: Any, out: Optional[Any] = None) -> np.ndarray:
        data = ensure_ndarray(buf).view(np.uint8).reshape(-1)
        limit = kovrant._pixel_limit(None)
        rows, columns, _, _, header = _kovrant.read_header(data, limit)
        wide = any(card.startswith(_WIDE) for card in header)
        if out is not None:
            target = ensure_ndarray(out)
            dtype = np.int32 if wide else np.int16
            if target.dtype == dtype and target.size == rows * columns and target.flags.c_contiguous \
                    and target.flags.writeable:
                _kovrant.decode(data, False, 1, limit, target.reshape(rows, columns), wide)
                return out
        pixels, _, _ = _kovrant.decode(data, False, 1, limit, None, wide)
        return ndarray_copy(pixels, out)

    def __repr__(self) -> str:
        return f"Kovrant(scale={self.scale})"


register_codec(Kovrant)
