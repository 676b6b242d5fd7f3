"""The kovrant package against the commands and real images: round trips, the command's exact
bytes, refusals, bad files, threads."""

import mmap
import os
import resource
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kovrant
from conftest import CORPUS, DATA, corpus_file, fits_cards, fits_image, run

SAMPLES = DATA / "samples"
EPOCH = 1_700_000_000


def comment_card(now):
    return f"COMMENT Decompressed w/KOVRANT at {time.ctime(now)}".ljust(80)


def command_fits(kovrant_exe, path, tmp_path, *options):
    """What `kovrant` writes for `path`, with SOURCE_DATE_EPOCH set to EPOCH."""
    out = tmp_path / "command.fit"
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    run(kovrant_exe, *options, "-n", out, path, env=env)
    return out.read_bytes()


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_images_round_trip_and_match_the_compressor(name, commands, tmp_path):
    kovrant_exe, compress_exe = commands
    source = corpus_file(name).read_bytes()
    cards, pixels = fits_image(source)
    for compact in (False, True):
        made = kovrant.compress(pixels, header=cards, compact=compact)
        out = tmp_path / f"{name}.H"
        run(compress_exe, *(["-c"] if compact else []), "-n", out, corpus_file(name))
        assert made == out.read_bytes()
        image = kovrant.read(out)
        assert image.header == cards
        assert image.scale == 1
        np.testing.assert_array_equal(image.data, pixels)
        info = kovrant.info(out)
        assert info == (pixels.shape, 1, "compact" if compact else "plain", cards)
    # Headerless and lossy: the decoder's values are the command's.
    for scale in (0, 1, 7):
        stream = kovrant.compress(pixels, scale=scale)
        assert kovrant.info(stream)[1:] == (scale, "none", [])
        path = tmp_path / "s.H"
        path.write_bytes(stream)
        expected = command_fits(kovrant_exe, path, tmp_path, "-o", "fits")
        assert kovrant.to_fits(stream, now=EPOCH) == expected
        np.testing.assert_array_equal(kovrant.decompress(stream).data, fits_image(expected)[1])


@pytest.mark.parametrize("sample", sorted(p.name for p in SAMPLES.glob("*.H")))
def test_samples_decode_to_the_command_output(sample, commands, tmp_path):
    kovrant_exe, _ = commands
    path = SAMPLES / sample
    data = path.read_bytes()
    for smooth in (False, True):
        options = ("-o", "fits") + (("-s",) if smooth else ())
        expected = command_fits(kovrant_exe, path, tmp_path, *options)
        assert kovrant.to_fits(data, now=EPOCH, smooth=smooth) == expected
        image = kovrant.read(path, smooth=smooth)
        cards, pixels = fits_image(expected)
        np.testing.assert_array_equal(image.data, pixels)
        # The file's own cards are those in front of the COMMENT card the decompressor adds.
        own = cards.index(comment_card(EPOCH)) if image.header else 0
        assert image.header == cards[:own]
        assert image.scale == int(sample.split(".")[1][1:])


def test_physical_values_follow_bzero_and_bscale():
    pixels = np.array([[-32768, -1, 0, 32767]], np.int16)
    base = ["SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
            "NAXIS1  =                    4", "NAXIS2  =                    1"]
    cases = [
        ([], np.int32, [-32768, -1, 0, 32767]),
        (["BZERO   =                32768"], np.uint16, [0, 32767, 32768, 65535]),
        (["BZERO   =              32768.0 / unsigned", "BSCALE  =                  1.0"], np.uint16,
         [0, 32767, 32768, 65535]),
        (["BZERO   =                 -100"], np.int32, [-32868, -101, -100, 32667]),
        (["BSCALE  =                  0.5", "BZERO   =                 10.0"], np.float64,
         [-16374.0, 9.5, 10.0, 16393.5]),
        (["BZERO   =               1.5D+0"], np.float64, [-32766.5, 0.5, 1.5, 32768.5]),
    ]
    for extra, dtype, expected in cases:
        image = kovrant.decompress(kovrant.compress(pixels, header=base + extra))
        physical = image.physical()
        assert physical.dtype == dtype, extra
        np.testing.assert_array_equal(physical, [expected])
    # A corpus frame stored with BZERO 32768: its physical values are the unsigned counts.
    cards, stored = fits_image(corpus_file("apogee_alta_100x50").read_bytes())
    physical = kovrant.decompress(kovrant.compress(stored, header=cards)).physical()
    assert physical.dtype == np.uint16
    np.testing.assert_array_equal(physical, stored.astype(np.int32) + 32768)


def test_any_buffer_is_read_in_place_and_data_owns_its_buffer(tmp_path):
    path = SAMPLES / "kpno_m51_256x256.s1.plain.H"
    raw = path.read_bytes()
    expected = kovrant.decompress(raw).data
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        sources = [bytearray(raw), memoryview(raw), np.frombuffer(raw, np.uint8), mapped]
        for source in sources:
            np.testing.assert_array_equal(kovrant.decompress(source).data, expected)
        assert kovrant.info(mapped).shape == (256, 256)
    image = kovrant.decompress(raw)
    assert image.data.dtype == np.int16 and image.data.flags.c_contiguous and image.data.flags.writeable
    assert type(image.data.base).__name__ == "PyCapsule"
    out = np.full((256, 256), 7, np.int16)
    into = kovrant.decompress(raw, out=out)
    assert into.data is out
    np.testing.assert_array_equal(out, expected)
    assert kovrant.read(path).header == into.header


@pytest.mark.parametrize("array, error, text", [
    (np.zeros((4, 4), np.float64), TypeError, "int16 or int32 array, not float64"),
    (np.zeros((4, 4), np.uint16), TypeError, "not uint16 (convert it with astype(numpy.int32))"),
    (np.zeros((4, 4), np.int8), TypeError, "not int8"),
    (np.zeros((4, 4), np.int64), TypeError, "not int64"),
    (np.zeros((4, 4), bool), TypeError, "not bool"),
    ([[1, 2], [3, 4]], TypeError, "not int64"),
    (np.zeros(16, np.int16), ValueError, "2-D array (rows, columns), not one of 1 dimensions"),
    (np.zeros((2, 2, 2), np.int32), ValueError, "not one of 3 dimensions"),
    (np.zeros((0, 5), np.int16), ValueError, "non-empty array, not one of shape (0, 5)"),
])
def test_compress_refuses_other_arrays(array, error, text):
    with pytest.raises(error, match=f"^kovrant.compress takes an? .*{text.replace('(', '.').replace(')', '.')}"):
        kovrant.compress(array)


def test_compress_refuses_bad_headers_and_options():
    pixels = np.zeros((3, 5), np.int16)
    simple = "SIMPLE  =                    T"
    cases = [
        (dict(header=[simple, "NAXIS1  =                    4"]), ValueError,
         "header says NAXIS1 = 4, but the array has 5 columns"),
        (dict(header=[simple, "NAXIS2  =                    5 / rows"]), ValueError,
         "header says NAXIS2 = 5, but the array has 3 rows"),
        (dict(header=[simple, "X" * 81]), ValueError, "header card 1 is 81 characters long, more than 80"),
        (dict(header=[simple, "END"]), ValueError, "header card 1 is END; leave it out, it is added"),
        (dict(header=[simple, "COMMENT \u20ac"]), ValueError, "header card 1 holds a character outside latin-1"),
        (dict(header=[simple, 5]), TypeError, "header card 1 must be a str, not int"),
        (dict(header=simple), TypeError, "header must be a list of card strings, not one string"),
        (dict(compact=True), ValueError, "compact=True needs a header"),
        (dict(threads=-1), ValueError, "threads must be 0 .every core. or more, not -1"),
        (dict(scale=2.5), TypeError, "integer"),
        (dict(scale=-1), kovrant.Error, "^compress: bad scale -1$"),
        (dict(header=["BITPIX  =                   16"]), kovrant.Error, ""),
    ]
    for options, error, text in cases:
        with pytest.raises(error, match=text):
            kovrant.compress(pixels, **options)


def test_compress_takes_any_byte_order_and_layout():
    _, pixels = fits_image(corpus_file("dss_ukst_177x177").read_bytes())
    expected = kovrant.compress(pixels)
    big_endian = pixels.astype(">i2")
    fortran = np.asfortranarray(pixels)
    wide = pixels.astype(np.int32)
    strided = np.zeros((177, 354), np.int16)[:, ::2]
    strided[...] = pixels
    for variant in (big_endian, fortran, wide, wide.astype(">i4"), strided, pixels.tolist() and big_endian.T.T):
        assert kovrant.compress(variant) == expected
    # int32 values beyond the 16-bit range come back as their low 16 bits.
    assert np.array_equal(kovrant.decompress(kovrant.compress(wide + 65536)).data, pixels)


def test_decompress_refuses_bad_out_arrays():
    data = kovrant.compress(np.arange(12, dtype=np.int16).reshape(3, 4))
    cases = [
        (np.zeros((3, 4), np.int32), TypeError, "out must be a int16 array in native byte order, not int32"),
        (np.zeros((3, 4), ">i2"), TypeError, "out must be a int16 array in native byte order"),
        (np.zeros((4, 3), np.int16), ValueError, r"out has shape \(4, 3\), the image is \(3, 4\)"),
        (np.zeros(12, np.int16), ValueError, r"out has shape \(12,\), the image is \(3, 4\)"),
        (np.zeros((4, 3), np.int16).T, ValueError, "out must be C-contiguous"),
        (np.zeros((3, 4), np.int16).copy().view(), None, None),
        ([0] * 12, TypeError, "out must be a NumPy array"),
    ]
    read_only = np.zeros((3, 4), np.int16)
    read_only.flags.writeable = False
    cases.append((read_only, ValueError, "out is read-only"))
    for out, error, text in cases:
        if error is None:
            kovrant.decompress(data, out=out)
            continue
        with pytest.raises(error, match=text):
            kovrant.decompress(data, out=out)


def test_bad_files_raise_the_command_message(commands, tmp_path):
    kovrant_exe, _ = commands
    good = (SAMPLES / "dss_ukst_177x177.s1.none.H").read_bytes()
    bad_format = bytearray(good)
    bad_format[0] ^= 0xFF
    bad_code = bytearray(good)
    bad_code[21] = 0x9F  # the first plane's format code
    huge = bytearray(good)
    huge[2:10] = (100000).to_bytes(4, "big") * 2
    huge = bytes(huge)
    # (data, message, whether the headers alone show the fault)
    cases = [
        (b"", "qread: unexpected end of file", True),
        (good[:10], "qread: unexpected end of file", True),
        (good[:21], "input_nbits: unexpected end-of-file", False),
        (good[:-40], "input_bit: unexpected end-of-file", False),
        (bytes(bad_format), "bad file format", True),
        (bytes(bad_code), "qtree_decode: bad format code 9", False),
        (b"SIMPLE  =                    T" + b" " * 50, "FITS header has no END statement", True),
        (huge, "decode: image of 100000 x 100000 = 10000000000 pixels exceeds the limit of 1000000 pixels", True),
    ]
    path = tmp_path / "bad.H"
    for data, message, in_header in cases:
        path.write_bytes(data)
        calls = [lambda: kovrant.decompress(data, max_pixels=10**6), lambda: kovrant.read(path, max_pixels=10**6),
                 lambda: kovrant.to_fits(data, max_pixels=10**6)]
        if in_header:
            calls += [lambda: kovrant.info(data, max_pixels=10**6), lambda: kovrant.info(path, max_pixels=10**6)]
        else:
            assert kovrant.info(path).shape == (177, 177)
        for call in calls:
            with pytest.raises(kovrant.Error) as caught:
                call()
            assert str(caught.value) == message
        # The command says the same, in its log or on standard error.
        log = tmp_path / "log"
        result = run(kovrant_exe, "-M", "1000000", "-d", log, "-n", tmp_path / "out.fit", path, check=False)
        assert result.returncode == 255
        said = result.stderr.decode() + (log.read_text() if log.exists() else "")
        assert message in said
        log.unlink(missing_ok=True)
    assert isinstance(caught.value, ValueError)
    # By default the limit is what physical memory holds; 0 sets none.
    with pytest.raises(kovrant.Error, match=r"^decode: image of 100000 x 100000 = 10000000000 pixels exceeds the limit of \d+ pixels$"):
        kovrant.decompress(huge)
    with pytest.raises(kovrant.Error, match="^decode: insufficient memory$|unexpected end-of-file$"):
        kovrant.decompress(huge, max_pixels=0)
    # A stream declaring a large image (3.6 GB of coefficients) but ending early costs no memory.
    large = bytearray(good)
    large[2:10] = (30000).to_bytes(4, "big") * 2
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(kovrant.Error):
        kovrant.decompress(bytes(large[:400]))
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 100_000  # KiB


def test_unreadable_files_raise_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        kovrant.read(tmp_path / "missing.H")
    with pytest.raises(IsADirectoryError):
        kovrant.read(tmp_path)
    with pytest.raises(FileNotFoundError):
        kovrant.info(str(tmp_path / "missing.H"))
    with pytest.raises(TypeError):
        kovrant.decompress("not a buffer")


def test_write_replaces_a_file_only_when_complete(tmp_path):
    _, pixels = fits_image(corpus_file("hst_stis_raw_62x44").read_bytes())
    path = tmp_path / "img.H"
    path.write_bytes(b"old")
    kovrant.write(path, pixels, scale=3)
    assert path.read_bytes() == kovrant.compress(pixels, scale=3)
    with pytest.raises(TypeError):
        kovrant.write(path, pixels.astype(float))
    assert path.read_bytes() == kovrant.compress(pixels, scale=3)
    with pytest.raises(FileNotFoundError):
        kovrant.write(tmp_path / "no" / "img.H", pixels)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["img.H"]


def big_frame():
    """A 2048 x 2048 frame of stars on a gradient: enough work to watch threads overlap."""
    rng = np.random.default_rng(13)
    y, x = np.mgrid[0:2048, 0:2048]
    frame = 1000 + x // 8 + y // 16 + rng.integers(0, 64, (2048, 2048))
    return frame.astype(np.int16)


def test_threads_decode_in_parallel_and_agree():
    frame = big_frame()
    data = kovrant.compress(frame)
    # While one thread is inside decompress(out=...), another runs Python and sees out not yet
    # filled: the GIL is released. With the GIL held it could only run after the call.
    sentinel = np.int16(-32000)
    for attempt in range(5):
        out = np.full(frame.shape, sentinel, np.int16)
        go = threading.Event()
        seen = []
        watcher = threading.Thread(target=lambda: (go.wait(), seen.append(out[-1, -1] == sentinel)))
        watcher.start()
        go.set()
        kovrant.decompress(data, out=out)
        watcher.join()
        if seen[0]:
            break
    assert seen[0], "no other thread ran while decompress worked"
    np.testing.assert_array_equal(out, frame)
    # Many threads over several streams, decoding and encoding at once, give the same results.
    streams = [kovrant.compress(frame[::k, ::k], scale=s) for k in (1, 2, 3) for s in (1, 5)]
    single = [kovrant.decompress(s).data for s in streams]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(2):
            many = list(pool.map(lambda s: kovrant.decompress(s).data, streams * 2))
            for got, want in zip(many, single * 2):
                np.testing.assert_array_equal(got, want)
        assert list(pool.map(lambda k: kovrant.compress(frame[::k, ::k]), (1, 2, 3))) == \
            [streams[0], streams[2], streams[4]]
    for threads in (0, 2, 3, 7):
        np.testing.assert_array_equal(kovrant.decompress(data, threads=threads).data, frame)
        assert kovrant.compress(frame, threads=threads) == data


def test_version_and_docs():
    assert kovrant.__version__.count(".") == 2
    assert "NumPy" in kovrant.__doc__
    for name in ("read", "decompress", "info", "compress", "write", "to_fits"):
        assert len(getattr(kovrant, name).__doc__) > 100, name
    assert issubclass(kovrant.Error, ValueError)


def test_corrupted_files_raise_or_decode_but_never_crash():
    rng = np.random.default_rng(2026)
    for sample in ("stars_33x47.s1.plain.H", "hst_stis_raw_62x44.s8.compact.H", "odd_3x5.s2.none.H"):
        good = (SAMPLES / sample).read_bytes()
        for _ in range(150):
            data = bytearray(good)
            for at in rng.integers(0, len(data), rng.integers(1, 4)):
                data[at] = rng.integers(0, 256)
            data = bytes(data[:rng.integers(1, len(data) + 1)]) if rng.random() < 0.3 else bytes(data)
            try:
                image = kovrant.decompress(data, max_pixels=10**7)
            except kovrant.Error as error:
                assert str(error), data
                continue
            assert image.data.dtype == np.int16 and image.data.size <= 10**7
            assert kovrant.info(data).shape == image.data.shape
