# Every target does its own set-up, idempotently: Debian packages when missing, a .venv at the
# repository root with the Python dependencies, then an incremental build of the package.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip
# CMake (>= 3.26) and Ninja come from PyPI into the venv: Debian's CMake may be older.
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
BUILD_DIR := build/cp311-abi3-linux_x86_64
APT_PACKAGES := g++ libhdf5-dev libtbb-dev libgtest-dev libboost-dev pkg-config
PY_PACKAGES := numpy pyarrow arro3-core h5py anndata scipy pandas pytest scikit-build-core cmake ninja
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all setup system venv build test test-cpp test-py demo bench sanitize clean

all: build

setup: system venv

system:
	@dpkg -s $(APT_PACKAGES) >/dev/null 2>&1 || { \
	  echo "installing Debian packages: $(APT_PACKAGES)"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(APT_PACKAGES); }

$(VENV)/.deps: Makefile
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(PY_PACKAGES)
	@touch $@

venv: $(VENV)/.deps

# The package is built by scikit-build-core into a fixed build directory (incremental rebuilds);
# the core's GoogleTest suite is built alongside it.
build: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PIP) install -q --no-build-isolation --no-deps \
	  -Cbuild-dir=build/{wheel_tag} -Ccmake.define.TOVRIN_TESTS=ON .

test-cpp: build
	$(CTEST) --test-dir $$(ls -d build/cp3*-abi3-*/ | head -n 1) --output-on-failure -j2

test-py: build
	$(PY) -m pytest -q tests

test: test-cpp test-py

demo: build
	$(PY) -m tovrin.demo

bench: build
	$(PY) bench/bench_read_assign.py

# Both test suites against an AddressSanitizer + UndefinedBehaviorSanitizer build (not part of `test`:
# it is slower and builds everything a second time).
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
sanitize: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(CMAKE) -S . -B build/sanitize -G Ninja -DTOVRIN_TESTS=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=$(SAN_FLAGS)"
	$(CMAKE) --build build/sanitize
	$(CTEST) --test-dir build/sanitize --output-on-failure
	rm -rf build/sanitize-wheel build/sanitize-pkg
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PIP) wheel -q --no-build-isolation --no-deps -w build/sanitize-wheel -Cbuild-dir=build/sanitize-py \
	  -Ccmake.build-type=Debug "-Ccmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)" .
	$(PY) -m zipfile -e build/sanitize-wheel/*.whl build/sanitize-pkg
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0 \
	  PYTHONPATH=build/sanitize-pkg $(PY) -m pytest -q -p no:cacheprovider tests

clean:
	rm -rf build
