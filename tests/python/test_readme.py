"""The README's Python examples run as written, from a folder that holds the tree's tests/."""

import os
import re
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
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=tmp_path, capture_output=True,
                            text=True, timeout=100)
    assert result.returncode == 0, result.stdout + result.stderr
    assert any((tmp_path / "out").iterdir())
