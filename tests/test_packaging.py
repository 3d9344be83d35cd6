"""The package as a user installs it: metadata, the files of the wheel and the sdist, and types."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tarfile
import zipfile

import pytest

DIST = pathlib.Path(__file__).resolve().parents[1] / "build" / "dist"


def _one(pattern: str) -> pathlib.Path:
    found = sorted(DIST.glob(pattern))
    if not found:
        pytest.skip(f"no {pattern} in build/dist (made by `make dist`)")
    return found[-1]


def test_the_wheel_is_abi3_with_types_licence_and_lean_dependencies():
    wheel = _one("tovrin-*.whl")
    assert "-cp311-abi3-" in wheel.name
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        metadata = z.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert any(n.startswith("tovrin/_native") and n.endswith(".abi3.so") for n in names)
    for name in ("tovrin/py.typed", "tovrin/_native.pyi", "tovrin/__init__.py", "tovrin/cli.py"):
        assert name in names
    assert any(n.endswith("LICENSE") for n in names)
    assert any("liblzf" in n and n.endswith("LICENSE") for n in names)  # its decoder is compiled in
    assert not any(n.startswith(("tests/", "core/", "bench/")) for n in names)
    requires = [line.split(": ", 1)[1] for line in metadata.splitlines() if line.startswith("Requires-Dist: ")]
    core = [r for r in requires if "extra ==" not in r]
    assert sorted(r.split(">")[0].split("=")[0].strip() for r in core) == ["arro3-core", "numpy", "pyarrow", "scipy"]
    assert any(r.startswith("h5py") and 'extra == "simulate"' in r for r in requires)
    for extra in ("simulate", "pandas", "progress"):
        assert f"Provides-Extra: {extra}" in metadata
    assert "Classifier: License :: OSI Approved :: MIT License" in metadata
    assert "Classifier: Typing :: Typed" in metadata


def test_the_sdist_carries_the_sources():
    sdist = _one("tovrin-*.tar.gz")
    with tarfile.open(sdist) as t:
        names = {n.split("/", 1)[1] for n in t.getnames() if "/" in n}
    for name in ("LICENSE", "pyproject.toml", "CMakeLists.txt", "core/src/tovrin/models/catalogue.hpp",
                 "python/src/module.cpp", "python/tovrin/_native.pyi", "third_party/liblzf/lzf_d.c",
                 "third_party/liblzf/LICENSE", "scripts/hdf5.sh"):
        assert name in names, name
    # The build of the sdist needs the HDF5 recipe with our fixes, and nothing of this checkout's set-up.
    assert any(n.startswith("scripts/hdf5-patches/") and n.endswith(".patch") for n in names)
    assert not [n for n in names if n.startswith((".venv/", "build/"))]


def test_the_sdist_build_says_how_to_give_it_hdf5(tmp_path):
    # `pip install` of the sdist on a machine without a usable HDF5: CMake stops at once, naming the ways
    # to provide one, instead of FindHDF5's bare "Could NOT find HDF5".
    sdist = _one("tovrin-*.tar.gz")
    with tarfile.open(sdist) as t:
        t.extractall(tmp_path, filter="data")
    source = next(tmp_path.glob("tovrin-*"))
    assert os.access(source / "scripts" / "hdf5.sh", os.X_OK)
    bin_dir = pathlib.Path(sys.executable).parent
    env = {k: v for k, v in os.environ.items() if k != "HDF5_ROOT"}
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    # Whatever HDF5 the machine has, the search finds none.
    done = subprocess.run(["cmake", "-S", str(source), "-B", str(tmp_path / "build"), "-G", "Ninja",
                           "-DHDF5_ROOT=/no/such/prefix", "-DCMAKE_DISABLE_FIND_PACKAGE_HDF5=ON"],
                          capture_output=True, text=True, env=env)
    text = " ".join((done.stdout + done.stderr).split())
    assert done.returncode != 0, text
    assert 'found no HDF5 (HDF5_ROOT: "/no/such/prefix"' in text, text
    assert "HDF5_ROOT=<prefix> pip install" in text and "scripts/hdf5.sh <prefix>" in text, text


def test_a_user_script_type_checks_against_the_stub(tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text(
        "import tovrin\n"
        "from tovrin import _native\n"
        "a = tovrin.assign('screen.h5ad', 'umi', n_jobs=2)\n"
        "n: int = a.table.num_rows\n"
        "s = _native._score('screen.h5ad', 'poisson')\n"
        "shape: tuple[int, int] = s.shape\n"
        "batch = _native._decide(s, 0.9)\n"
    )
    bad = tmp_path / "bad.py"
    bad.write_text("from tovrin import _native\n_native._decide('not a score', 0.9)\n")
    run = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--ignore-missing-imports"]
    done = subprocess.run([*run, str(good)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([*run, str(bad)], capture_output=True, text=True)
    assert done.returncode == 1 and "PyScoreResult" in done.stdout, done.stdout


def test_a_missing_optional_dependency_names_its_extra():
    from tovrin._extras import require

    with pytest.raises(ImportError, match=r"the simulator needs no_such_module: install it with pip install 'tovrin\[simulate\]'"):
        require("no_such_module", "simulate", "the simulator")
