"""The package as a user installs it: metadata, the files of the wheel and the sdist, types, and the
wheel installed into a fresh virtual environment without extras."""

from __future__ import annotations

import json
import os
import pathlib
import platform
import re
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


def test_the_wheel_is_abi3_manylinux_with_types_licences_and_lean_dependencies():
    wheel = _one("tovrin-*.whl")
    # One file for every CPython >= 3.11 on any Linux with glibc of at least the tag's version.
    tag = re.search(r"-cp311-abi3-manylinux_2_(\d+)_x86_64\.whl$", wheel.name)
    assert tag, wheel.name
    assert int(tag.group(1)) <= int(platform.libc_ver()[1].split(".")[1])  # at least where it was built
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        metadata = z.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert any(n.startswith("tovrin/_native") and n.endswith(".abi3.so") for n in names)
    for name in ("tovrin/py.typed", "tovrin/_native.pyi", "tovrin/__init__.py", "tovrin/cli.py"):
        assert name in names
    # oneTBB travels inside, under a name of its own, so it never meets the system's libtbb.
    assert any(re.fullmatch(r"tovrin\.libs/libtbb-[0-9a-f]+\.so\.12(\.\d+)*", n) for n in names), names
    assert any(n.endswith("LICENSE") for n in names)
    # The licences of what is compiled in or carried: liblzf's decoder, HDF5 (static), oneTBB.
    for licence in ("liblzf/LICENSE", "HDF5-COPYING", "oneTBB-LICENSE"):
        assert any(".dist-info/licenses/" in n and n.endswith(licence) for n in names), licence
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


# What a plain install brings: none of these may be needed to assign, with any model.
_EXTRAS_ONLY = ("pandas", "matplotlib", "anndata", "mudata", "h5py", "tqdm")
# Shared libraries that every Linux the manylinux tags cover provides (auditwheel's policy leaves them
# to the system): glibc's, the C++ and GCC runtimes, and zlib, whose Debian static library is not
# position-independent and cannot go into the extension.
_BASE_SYSTEM = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
                "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1"}


def _clean_env() -> dict[str, str]:
    # The child is a user's machine: nothing of this test run's set-up (a PYTHONPATH into a build, a
    # preloaded sanitizer) may reach it.
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "LD_LIBRARY_PATH")}


@pytest.fixture(scope="module")
def plain_install(tmp_path_factory):
    """A fresh virtual environment outside the repository holding the wheel as `pip install` of the
    file gives it: its dependencies from the package index, no extras. Returns (python, its folder)."""
    wheel = _one("tovrin-*.whl")
    home = tmp_path_factory.mktemp("plain-install")
    subprocess.run([sys.executable, "-m", "venv", str(home / "venv")], check=True, env=_clean_env())
    python = home / "venv" / "bin" / "python"
    done = subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheel)], capture_output=True, text=True,
                          cwd=home, env=_clean_env())
    assert done.returncode == 0, done.stdout + done.stderr
    found = _run(python, home, "import importlib.util, sys\n"
                 "print(' '.join(m for m in sys.argv[1:] if importlib.util.find_spec(m)))", *_EXTRAS_ONLY)
    assert found.strip() == "", f"a plain install brought {found.strip()}: the checks below would prove nothing"
    return python, home


def _run(python: pathlib.Path, cwd: pathlib.Path, script: str, *args: str) -> str:
    done = subprocess.run([str(python), "-c", script, *args], capture_output=True, text=True, cwd=cwd, env=_clean_env())
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_the_installed_extension_links_only_the_wheel_and_the_base_system(plain_install):
    python, home = plain_install
    extension = pathlib.Path(_run(python, home, "import tovrin._native as n; print(n.__file__)").strip())
    bundled = (extension.parent.parent / "tovrin.libs").resolve()
    done = subprocess.run(["ldd", str(extension)], capture_output=True, text=True, env=_clean_env())
    assert done.returncode == 0, done.stderr
    resolved = {}
    for line in done.stdout.splitlines():
        name, _, where = line.strip().partition(" => ")
        resolved[name.split(" (")[0]] = where.split(" (")[0] if where else name.split(" (")[0]
    assert "not found" not in resolved.values(), done.stdout

    def inside(where: str) -> bool:
        return pathlib.Path(where).resolve().parent == bundled

    outside = {name: where for name, where in resolved.items()
               if not inside(where) and pathlib.Path(name).name not in _BASE_SYSTEM}
    assert not outside, done.stdout
    tbb = [where for name, where in resolved.items() if name.startswith("libtbb")]
    assert tbb and all(inside(where) for where in tbb), done.stdout


def test_a_plain_install_runs_every_model_from_the_api_and_the_command_line(plain_install, real_data):
    python, home = plain_install
    from tovrin.models import MODELS

    # One child for the API: every model the wheel runs, and a two-stage fit decided at a threshold.
    script = ("import json, sys, tovrin\n"
              "path = sys.argv[1]\n"
              "assigned = {m: tovrin.assign(path, m).summary().assigned for m in tovrin.AVAILABLE}\n"
              "assert tovrin.score(path, 'poisson').decide(0.9).table.num_rows > 0\n"
              "print(json.dumps(assigned))")
    assigned = json.loads(_run(python, home, script, real_data))
    assert sorted(assigned) == sorted(MODELS)
    for model, cells in assigned.items():
        summary, table = home / f"{model}.json", home / f"{model}.csv"
        done = subprocess.run([str(python), "-m", "tovrin", "assign", real_data, "--model", model, "--out", str(table),
                               "--summary-json", str(summary), "--force"],
                              capture_output=True, text=True, cwd=home, env=_clean_env())
        assert done.returncode == 0, done.stdout + done.stderr
        assert json.loads(summary.read_text())["assigned"] == cells, model
        assert table.stat().st_size > 0


def test_a_plain_install_names_the_extra_a_feature_needs(plain_install, h5ad):
    python, home = plain_install
    path = h5ad(dense=[[9, 0], [0, 7], [8, 1], [0, 0], [1, 12], [10, 0]])
    script = ("import sys, tovrin\n"
              "from tovrin import pl\n"
              "from tovrin.simulate import simulate_screen\n"
              "path = sys.argv[1]\n"
              "a = tovrin.assign(path, 'umi')\n"
              "features = {'guides': lambda: a.guides, 'batches': lambda: a.batches, 'to_pandas': a.to_pandas,\n"
              "            'score_guides': lambda: tovrin.score(path, 'poisson').guides,\n"
              "            'plot': lambda: pl.cells_per_guide(a), 'h5mu': lambda: tovrin.assign('screen.h5mu', 'umi'),\n"
              "            'simulate': lambda: simulate_screen('simulated.h5ad')}\n"
              "for name, feature in features.items():\n"
              "    try:\n"
              "        feature()\n"
              "        print(name, 'ran')\n"
              "    except ImportError as e:\n"
              "        print(name, e)\n")
    said = dict(line.split(" ", 1) for line in _run(python, home, script, path).splitlines())
    extras = {"guides": "pandas", "batches": "pandas", "to_pandas": "pandas", "score_guides": "pandas", "plot": "plot",
              "h5mu": "scverse", "simulate": "simulate"}
    for name, extra in extras.items():
        assert said[name].endswith(f"install it with pip install 'tovrin[{extra}]'"), (name, said[name])
    # The command line asks before it reads or fits anything: the missing input is never reached.
    done = subprocess.run([str(python), "-m", "tovrin", "plot", "no-such-screen.h5ad", "--model", "poisson", "--out",
                           "qc.pdf"], capture_output=True, text=True, cwd=home, env=_clean_env())
    assert done.returncode == 1, done.stderr
    assert "tovrin plot needs matplotlib: install it with pip install 'tovrin[plot]'" in done.stderr, done.stderr
