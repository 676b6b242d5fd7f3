"""`cmake --install` puts the package where /usr/bin/python3 looks for the prefix, metadata and
entry point included, and the installed copy works on its own."""

import os
import subprocess
import sys
import sysconfig

import pytest

from conftest import DATA

BUILD = os.environ.get("KOVRANT_BUILD_DIR")
CMAKE = os.environ.get("KOVRANT_CMAKE", "cmake")


@pytest.mark.skipif(not BUILD, reason="KOVRANT_BUILD_DIR names the build to install")
def test_installed_package_works_on_its_own(tmp_path):
    prefix = tmp_path / "usr" / "local"
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix), "--component", "python"], check=True,
                   capture_output=True, timeout=60)
    # The interpreter's own folder for /usr/local, under the chosen prefix.
    folder = tmp_path / os.path.relpath(sysconfig.get_path("platlib"), "/")
    assert sorted(p.name for p in folder.iterdir()) == ["kovrant", f"kovrant-{version()}.dist-info"]
    files = {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()}
    assert {"kovrant/__init__.py", "kovrant/_kovrant.pyi", "kovrant/py.typed", "kovrant/numcodecs.py",
            "kovrant/dask/__init__.py", "kovrant/dask/__main__.py"} <= files
    assert any(f.startswith("kovrant/_kovrant.cpython-") and f.endswith(".so") for f in files)
    code = ("import kovrant, numcodecs, sys; "
            "image = kovrant.read(sys.argv[1]); "
            "codec = numcodecs.get_codec({'id': 'kovrant'}); "
            "print(kovrant.__file__, image.data.shape, type(codec).__name__)")
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": str(folder)}
    result = subprocess.run([sys.executable, "-c", code, str(DATA / "samples" / "stars_33x47.s1.plain.H")],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(folder / "kovrant" / "__init__.py"), "(33,", "47)", "Kovrant"]
    result = subprocess.run([sys.executable, "-m", "kovrant.dask", "--help"], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=60)
    assert result.returncode == 0 and "--scheduler ADDRESS" in result.stdout


def version():
    import kovrant
    return kovrant.__version__
