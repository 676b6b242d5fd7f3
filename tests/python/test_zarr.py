"""The numcodecs codec: Zarr arrays of real images, chunks that are kovrant streams, and the
codec found through its entry point."""

import subprocess
import sys

import numpy as np
import pytest
import zarr

import kovrant
import kovrant.numcodecs
from conftest import corpus_file, fits_image


@pytest.mark.parametrize("name", ["dss_ukst_177x177", "kpno_m51_256x256"])
def test_zarr_arrays_of_real_images_round_trip(name, tmp_path):
    cards, pixels = fits_image(corpus_file(name).read_bytes())
    # Chunks that do not divide the image, so that the edge chunks are padded.
    for dtype, values in ((np.int16, pixels), (np.int32, pixels.astype(np.int32) + 32768)):
        store = zarr.DirectoryStore(str(tmp_path / f"{name}-{np.dtype(dtype).name}.zarr"))
        z = zarr.create(values.shape, chunks=(64, 100), dtype=dtype, store=store,
                        compressor=kovrant.numcodecs.Kovrant())
        z[...] = values
        back = zarr.open_array(store, mode="r")
        assert back.dtype == dtype
        np.testing.assert_array_equal(back[...], values)
        np.testing.assert_array_equal(back[10:70, 90:150], values[10:70, 90:150])
        # Each chunk is a compressed file the package (and so the command) reads; an edge
        # chunk is padded to the whole chunk shape.
        chunk = kovrant.decompress(store["0.1"]).data
        assert chunk.shape == (64, 100)
        inside = values[:64, 100:200]
        np.testing.assert_array_equal(chunk[:, :inside.shape[1]], inside.astype(np.int16))
    lossy = zarr.array(pixels, chunks=(128, 128), compressor=kovrant.numcodecs.Kovrant(scale=8))
    assert lossy.nbytes_stored < zarr.array(pixels, chunks=(128, 128), compressor=kovrant.numcodecs.Kovrant()).nbytes_stored
    assert np.abs(lossy[...].astype(int) - pixels).max() < 64


def test_codec_config_and_refusals():
    codec = kovrant.numcodecs.Kovrant(scale=4)
    assert codec.get_config() == {"id": "kovrant", "scale": 4}
    assert repr(codec) == "Kovrant(scale=4)"
    with pytest.raises(ValueError, match="scale must be 0 or more, not -1"):
        kovrant.numcodecs.Kovrant(scale=-1)
    with pytest.raises(TypeError, match="int16 or int32 array, not float32"):
        codec.encode(np.zeros((4, 4), np.float32))
    with pytest.raises(ValueError, match="2-D array"):
        codec.encode(np.zeros(16, np.int16))
    with pytest.raises(kovrant.Error, match="^bad file format$"):
        codec.decode(b"\x00" * 40)
    # decode into a caller's buffer of another layout, as numcodecs allows.
    values = np.arange(-600, 600, dtype=np.int16).reshape(30, 40)
    out = np.zeros(1200, np.int16)
    codec = kovrant.numcodecs.Kovrant()
    codec.decode(codec.encode(values), out=out)
    np.testing.assert_array_equal(out.reshape(30, 40), values)


def test_codec_is_found_through_its_entry_point_without_an_import():
    code = ("import numcodecs, sys; c = numcodecs.get_codec({'id': 'kovrant', 'scale': 3}); "
            "assert 'kovrant' not in sys.modules or c is not None; print(type(c).__module__, c.scale)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["kovrant.numcodecs", "3"]
