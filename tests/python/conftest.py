"""Shared helpers of the Python package's tests: the test data, the two commands, a plain
FITS reader of our own, and a time bound on every test."""

import os
import shutil
import signal
import subprocess
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
DATA = Path(os.environ.get("KOVRANT_TEST_DATA", HERE.parent / "data"))
KOVRANT = os.environ.get("KOVRANT_EXE", "kovrant")
KOVRANT_COMPRESS = os.environ.get("KOVRANT_COMPRESS_EXE", "kovrant-compress")

# Real images (header cards and pixels as the instruments wrote them).
CORPUS = ["apogee_alta_100x50", "dss_ukst_177x177", "hst_stis_raw_62x44", "kpno_m51_256x256"]
TEST_SECONDS = 120


def corpus_file(name):
    return DATA / "encode" / f"{name}.fits"


def fits_cards(data):
    """The cards of the primary header through END, and the header's length in bytes."""
    cards = []
    for i in range(0, len(data), 80):
        card = data[i:i + 80].decode("latin-1")
        cards.append(card)
        if card.rstrip() == "END":
            return cards, (len(cards) * 80 + 2879) // 2880 * 2880
    raise ValueError("no END card")


def fits_image(data):
    """(cards without END, int16 pixels) of a FITS file with a 2-D BITPIX 16 primary image."""
    cards, start = fits_cards(data)
    values = {c[:8].strip(): c[10:].split("/")[0].strip() for c in cards}
    assert values["BITPIX"] == "16" and values["NAXIS"] == "2"
    cols, rows = int(values["NAXIS1"]), int(values["NAXIS2"])
    pixels = np.frombuffer(data, ">i2", rows * cols, start).reshape(rows, cols)
    return cards[:-1], pixels.astype(np.int16)


def run_session(args, timeout, **options):
    """Runs args in a session of its own and returns (status, stdout, stderr); a run past its
    time is killed with everything it started (a cluster's worker processes too)."""
    process = subprocess.Popen([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, **options)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"{args} ran longer than {timeout} s:\n{out}{err}")
    return process.returncode, out, err


def run(*args, env=None, check=True, timeout=60):
    return subprocess.run([str(a) for a in args], capture_output=True, env=env, check=check, timeout=timeout)


@pytest.fixture(autouse=True)
def time_bound():
    """Ends a test that runs longer than TEST_SECONDS with an exception in the main thread."""
    def expired(signum, frame):
        raise TimeoutError(f"test ran longer than {TEST_SECONDS} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(TEST_SECONDS)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="session")
def commands():
    for exe in (KOVRANT, KOVRANT_COMPRESS):
        if shutil.which(exe) is None:
            pytest.fail(f"{exe} not found: set KOVRANT_EXE and KOVRANT_COMPRESS_EXE")
    return KOVRANT, KOVRANT_COMPRESS
