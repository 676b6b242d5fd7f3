"""kovrant.dask on real LocalClusters of worker processes (loopback only, closed by each test
module): imread, decompress_files with bad and clashing inputs, a worker killed mid-batch, the
command line."""

import os
import signal
import sys

import dask.array as da
import numpy as np
import zarr
import pytest
from distributed import Client, LocalCluster

import kovrant
import kovrant.dask
import kovrant.numcodecs
from conftest import corpus_file, fits_image, run_session

EPOCH = 1_600_000_000


@pytest.fixture(scope="module")
def client():
    # The workers stamp the COMMENT card with this time, so outputs can be compared.
    os.environ["SOURCE_DATE_EPOCH"] = str(EPOCH)
    try:
        with kovrant.dask.local_cluster(2) as cluster, Client(cluster) as c:
            assert isinstance(cluster, LocalCluster) and len(cluster.workers) == 2
            yield c
    finally:
        del os.environ["SOURCE_DATE_EPOCH"]


@pytest.fixture(scope="module")
def plates(tmp_path_factory):
    """Six compressed files of one shape from a real image: lossless and lossy, with and
    without its header."""
    folder = tmp_path_factory.mktemp("plates")
    cards, pixels = fits_image(corpus_file("kpno_m51_256x256").read_bytes())
    paths = []
    for i, (scale, header) in enumerate([(1, cards), (1, None), (9, cards), (4, None), (1, cards), (30, cards)]):
        path = folder / f"m51_{i}.s{scale}.H"
        kovrant.write(path, np.roll(pixels, 17 * i, axis=1), scale=scale, header=header)
        paths.append(str(path))
    return paths


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith(kovrant.dask.TEMPORARY_PREFIX)]


def test_imread_equals_the_single_file_results(client, plates, tmp_path):
    stack = kovrant.dask.imread(plates)
    assert stack.shape == (6, 256, 256) and stack.dtype == np.int16
    assert stack.chunks == ((1,) * 6, (256,), (256,))
    values = stack.compute()
    for i, path in enumerate(plates):
        np.testing.assert_array_equal(values[i], kovrant.read(path).data)
    smooth = kovrant.dask.imread(plates[2:4], smooth=True)[1].compute()
    np.testing.assert_array_equal(smooth, kovrant.read(plates[3], smooth=True).data)
    pattern = os.path.join(os.path.dirname(plates[0]), "m51_*.H")
    np.testing.assert_array_equal(kovrant.dask.imread(pattern).sum(axis=0).compute(), values.sum(axis=0))
    odd = tmp_path / "odd.H"
    kovrant.write(odd, np.zeros((256, 255), np.int16))
    with pytest.raises(ValueError, match=f"^{odd}: image of 256 x 255 pixels, but {plates[0]} has 256 x 256"):
        kovrant.dask.imread(plates[:2] + [str(odd), str(odd)])
    with pytest.raises(FileNotFoundError):
        kovrant.dask.imread(str(tmp_path / "none*.H"))
    # Workers find the codec through its entry point, without an import.
    found = client.run(eval, "(__import__('sys').modules.get('kovrant.numcodecs') is None, "
                             "type(__import__('numcodecs').get_codec({'id': 'kovrant'})).__name__)")
    assert list(found.values()) == [(True, "Kovrant")] * 2
    # The stack into a Zarr array with the codec, one chunk per image, and back.
    store = str(tmp_path / "stack.zarr")
    stack.to_zarr(store, compressor=kovrant.numcodecs.Kovrant())
    assert zarr.open_array(store, mode="r").chunks == (1, 256, 256)
    np.testing.assert_array_equal(da.from_zarr(store).compute(), values)


def test_decompress_files_reports_each_file(client, plates, tmp_path):
    # A folder of the six plates, a corrupt file, a file of another kind, and in a subfolder
    # a file whose derived name is taken already.
    folder = tmp_path / "in"
    (folder / "more").mkdir(parents=True)
    for plate in plates:
        os.link(plate, folder / os.path.basename(plate))
    (folder / "broken.H").write_bytes(open(plates[1], "rb").read()[:5000])
    (folder / "notes.txt").write_text("not an input")
    (folder / "more" / "m51_1.other.H").write_bytes(open(plates[0], "rb").read())
    out = tmp_path / "out"
    out.mkdir()
    (out / "m51_0.fit").write_bytes(b"an older file, replaced")
    seen = []
    records = kovrant.dask.decompress_files(folder, out, client=client, progress=seen.append)
    inputs = [str(folder / "broken.H")] + [str(folder / os.path.basename(p)) for p in plates] + \
        [str(folder / "more" / "m51_1.other.H")]
    assert [r["input"] for r in records] == inputs
    assert sorted(r["input"] for r in seen) == sorted(inputs)
    for record in records:
        assert set(record) == {"input", "output", "ok", "error", "seconds", "bytes"}
    bad = records[0]
    assert (bad["ok"], bad["error"], bad["output"]) == (False, "input_nbits: unexpected end-of-file", str(out / "broken.fit"))
    clash = records[-1]
    assert not clash["ok"] and clash["error"] == f"{out / 'm51_1.fit'} is already the output of {inputs[2]}"
    good = [r for r in records if r["ok"]]
    assert len(good) == 6
    for record in good:
        expected = kovrant.to_fits(open(record["input"], "rb").read(), now=EPOCH)
        assert open(record["output"], "rb").read() == expected
        assert record["bytes"] == len(expected) and record["error"] is None and record["seconds"] > 0
    assert sorted(os.listdir(out)) == sorted(f"m51_{i}.fit" for i in range(6))
    # Other formats, through the command's derived names.
    raw = kovrant.dask.decompress_files(plates[:2], tmp_path / "raw", client=client, output="net")
    assert all(r["ok"] for r in raw)
    assert open(raw[1]["output"], "rb").read() == kovrant.read(plates[1]).data.astype(">i2").tobytes()
    # An output that would be the input itself is refused; the input stays.
    itself = tmp_path / "raw" / "self.fit"
    itself.write_bytes(open(plates[0], "rb").read())
    [record] = kovrant.dask.decompress_files([itself], itself.parent, client=client)
    assert record["error"] == f"{itself} is the input file itself"
    assert itself.read_bytes() == open(plates[0], "rb").read()
    with pytest.raises(ValueError, match="output must be one of fits, raw, net, hhh, not 'png'"):
        kovrant.dask.decompress_files(plates, out, client=client, output="png")


def test_a_worker_killed_mid_batch_leaves_only_complete_files(tmp_path):
    rng = np.random.default_rng(9)
    frame = (rng.integers(0, 4000, (1024, 1024)) + np.arange(1024) * 8).astype(np.int16)
    inputs = []
    for i in range(24):
        path = tmp_path / f"plate{i:02d}.H"
        kovrant.write(path, np.roll(frame, i, axis=0))
        inputs.append(str(path))
    out = tmp_path / "out"
    with kovrant.dask.local_cluster(3) as cluster, Client(cluster) as c:
        pids = list(c.run(os.getpid).values())
        assert len(pids) == 3 and os.getpid() not in pids
        killed = []

        def kill_one(record):
            if not killed:
                os.kill(pids[0], signal.SIGKILL)
                killed.append(pids[0])

        records = kovrant.dask.decompress_files(inputs, out, client=c, progress=kill_one)
    assert killed
    assert [r["ok"] for r in records] == [True] * 24, [r["error"] for r in records if not r["ok"]]
    for i, record in enumerate(records):
        data = open(record["output"], "rb").read()
        assert len(data) == record["bytes"]
        np.testing.assert_array_equal(fits_image(data)[1], np.roll(frame, i, axis=0))
    assert sorted(os.listdir(out)) == [f"plate{i:02d}.fit" for i in range(24)]
    assert leftovers(out) == []


def test_command_line_with_its_own_cluster(plates, tmp_path):
    corrupt = tmp_path / "bad.H"
    corrupt.write_bytes(b"SIMPLE  =                    T" + b" " * 50)
    out = tmp_path / "out"
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    command = [sys.executable, "-m", "kovrant.dask", "--out", str(out)]
    # No --scheduler and no --workers: decompress_files starts and closes a local cluster.
    status, stdout, stderr = run_session(command + plates[:2] + [str(corrupt)], 100, env=env)
    assert status == 1, stderr
    lines = stdout.splitlines()
    assert lines[0].split() == ["input", "status", "seconds", "bytes", "output", "or", "error"]
    assert lines[1].split()[:2] == [plates[0], "ok"] and lines[1].endswith(str(out / "m51_0.fit"))
    assert lines[3].split()[:2] == [str(corrupt), "FAILED"]
    assert lines[3].endswith("FITS header has no END statement")
    assert lines[-1] == "3 files: 2 converted, 1 failed"
    assert "3/3" in stderr  # the progress bar
    assert open(out / "m51_1.fit", "rb").read() == kovrant.to_fits(open(plates[1], "rb").read(), now=EPOCH)
    status, stdout, stderr = run_session(command[:3] + ["--workers", "2", "--out", str(out)] + plates, 100, env=env)
    assert status == 0, stderr
    assert stdout.splitlines()[-1] == "6 files: 6 converted, 0 failed"
    # Command-line faults: exit status 2 and the reason.
    (tmp_path / "a file").write_text("")
    for arguments, reason in [(["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with argument"),
                              (["--workers", "0"], "--workers needs at least 1"),
                              (["--out", str(tmp_path / "a file")], "File exists")]:
        status, _, stderr = run_session(command + arguments + [plates[0]], 60)
        assert status == 2 and reason in stderr, stderr
