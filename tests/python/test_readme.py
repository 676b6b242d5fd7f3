"""The README's Python examples run as written, from a folder that holds the tree's tests/."""

import os
import re
import signal
import subprocess

import pytest

from conftest import HERE

README = HERE.parent.parent / "README.md"
BLOCKS = [b for b in re.findall(r"```sh\n(.*?)```", README.read_text(), re.S) if "/usr/bin/python3" in b]


def test_there_are_examples_of_each_part():
    text = "".join(BLOCKS)
    for part in ("kovrant.read", "kovrant.numcodecs", "kovrant.dask.imread", "decompress_files", "-m kovrant.dask"):
        assert part in text, part


@pytest.mark.parametrize("block", BLOCKS, ids=[f"example{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(block, tmp_path):
    (tmp_path / "tests").symlink_to(HERE.parent)
    (tmp_path / "out").mkdir()
    # In a session of its own, so that a run past its time ends with everything it started.
    run = subprocess.Popen(["bash", "-euo", "pipefail", "-c", block], cwd=tmp_path, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = run.communicate(timeout=100)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        output, _ = run.communicate()
        pytest.fail(f"the example ran longer than 100 s:\n{output}")
    assert run.returncode == 0, output
    assert any((tmp_path / "out").iterdir())
