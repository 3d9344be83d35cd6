#!/usr/bin/env bash
# The HDF5 C library that tovrin links statically. Releases before 1.14.4 crash on damaged files, so
# the system's HDF5 is used only when it is at least that new and has a static library that can go
# into a shared object; otherwise a pinned release is built once from Debian 13's source package
# into PREFIX and reused afterwards.
#
#   scripts/hdf5.sh PREFIX CMAKE
#
# PREFIX/.stamp marks a finished build (it holds the Debian version, the build options and a digest
# of our patches in hdf5-patches/, so a change of any builds again). Needs apt-get, dpkg-source, patch
# (dpkg-dev), a C compiler, zlib's headers and Ninja next to CMAKE.
set -euo pipefail

HDF5_MIN=1.14.4
# Debian 13 (trixie): upstream 1.14.5 with Debian's fixes for damaged-file crashes (CVEs).
DEB_VERSION=1.14.5+repack-3
DEB_SUITE=trixie
DEB_MIRROR=http://deb.debian.org/debian
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
JOBS=2

prefix=$1
cmake=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[[ $prefix = /* ]] || prefix=$PWD/$prefix

# A C library only: the engine uses nothing else, and every extra part costs build time.
options=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON
  -DBUILD_TESTING=OFF -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_UTILS=OFF
  -DHDF5_BUILD_HL_LIB=OFF -DHDF5_BUILD_CPP_LIB=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF
  -DHDF5_BUILD_DOC=OFF -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF
  -DHDF5_ENABLE_PLUGIN_SUPPORT=OFF -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO -DHDF5_ENABLE_ROS3_VFD=OFF
  -DHDF5_ENABLE_PARALLEL=OFF -DHDF5_ENABLE_THREADSAFE=OFF -DHDF5_NO_PACKAGES=ON
)
# Fixes of our own on top of Debian's, applied in name order; they are part of the stamp too.
patches_dir=$(cd "$(dirname "$0")" && pwd)/hdf5-patches
stamp_text="hdf5 $DEB_VERSION ${options[*]} patches $(cat "$patches_dir"/*.patch 2>/dev/null | sha256sum | cut -c1-16)"

say() { echo "hdf5: $*"; }

version_at_least() { # $1 >= $2, by version sort
  [[ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]]
}

# The system's HDF5 when it is new enough and has a static library that can go into a shared
# object; says why not otherwise. (Debian 12's libhdf5.a, for one, is built for executables, without
# -fPIC.) The whole archive goes into the probe: any of its objects may carry such relocations.
system_hdf5_usable() {
  local multiarch header version lib probe
  multiarch=$(gcc -print-multiarch 2>/dev/null || true)
  for header in /usr/include/hdf5/serial/H5public.h /usr/include/H5public.h; do
    [[ -f $header ]] || continue
    version=$(awk '$1 == "#define" && $2 ~ /^H5_VERS_(MAJOR|MINOR|RELEASE)$/ { v = v sep $3; sep = "." }
                   END { print v }' "$header")
    if ! version_at_least "$version" "$HDF5_MIN"; then
      say "the system's HDF5 is $version ($header); tovrin needs >= $HDF5_MIN"
      return 1
    fi
    for lib in "/usr/lib/$multiarch/hdf5/serial/libhdf5.a" "/usr/lib/$multiarch/libhdf5.a" /usr/lib/libhdf5.a; do
      [[ -f $lib ]] || continue
      probe=$(mktemp -d)
      printf '#include <H5public.h>\nint tovrin_probe(void) { return H5open(); }\n' > "$probe/probe.c"
      if cc -shared -fPIC -I"$(dirname "$header")" "$probe/probe.c" \
           -Wl,--whole-archive "$lib" -Wl,--no-whole-archive -o "$probe/probe.so" 2>/dev/null; then
        rm -rf "$probe"
        say "using the system's HDF5 $version ($lib)"
        return 0
      fi
      rm -rf "$probe"
      say "the system's HDF5 $version has a static library ($lib), but it is not position-independent" \
          "and cannot be linked into the extension"
      return 1
    done
    say "the system's HDF5 $version ($header) has no static library (libhdf5.a); tovrin links HDF5 statically"
    return 1
  done
  say "no system HDF5 found"
  return 1
}

if [[ -f $prefix/.stamp && "$(cat "$prefix/.stamp")" = "$stamp_text" ]]; then
  exit 0
fi
if system_hdf5_usable; then
  exit 0
fi

say "building HDF5 $DEB_VERSION (C library, static) into $prefix"
start=$SECONDS
work=$prefix-work
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d" "$work/src" \
  "$work/apt/tmp"
# apt hands files to its unprivileged helper through TMPDIR: a private one that the helper can write,
# so that the machine's /tmp and its permissions play no part.
chmod 1777 "$work/apt/tmp"
export TMPDIR=$work/apt/tmp

# Debian 13's source package through apt, with a private source list and private state so the
# machine's own package sources and indexes stay as they are. Debian 12's debian-archive-keyring
# holds the Debian 13 archive keys from 2023.3+deb12u2 on.
echo "deb-src [signed-by=$KEYRING] $DEB_MIRROR $DEB_SUITE main" > "$work/apt/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
)
if ! apt-get -q "${apt_options[@]}" update; then
  say "cannot read Debian's $DEB_SUITE sources; is the $DEB_SUITE archive key in $KEYRING?" \
      "(apt-get install --only-upgrade debian-archive-keyring)" >&2
  exit 1
fi
if ! (cd "$work/src" && apt-get -q "${apt_options[@]}" source "hdf5=$DEB_VERSION"); then
  say "cannot fetch hdf5 $DEB_VERSION from Debian's $DEB_SUITE, which has:" \
      "$(apt-cache "${apt_options[@]}" showsrc hdf5 2>/dev/null | awk '$1 == "Version:" { printf "%s ", $2 }')" \
      "(the pin is DEB_VERSION in $0)" >&2
  exit 1
fi
source_dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'hdf5-*')
for patch_file in "$patches_dir"/*.patch; do
  [[ -f $patch_file ]] || continue
  say "applying $(basename "$patch_file")"
  patch -s -p1 -d "$source_dir" < "$patch_file"
done

# Hundreds of lines of progress: into a log, shown only when something fails.
log=$work/build.log
say "configuring and compiling (log: $log)"
if ! {
  PATH="$(dirname "$cmake"):$PATH" "$cmake" -S "$source_dir" -B "$work/build" -G Ninja \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}" &&
  "$cmake" --build "$work/build" --parallel "$JOBS" &&
  "$cmake" --install "$work/build"
} > "$log" 2>&1; then
  tail -n 60 "$log" >&2
  say "building HDF5 failed; the whole log is $log" >&2
  exit 1
fi
echo "$stamp_text" > "$prefix/.stamp"
rm -rf "$work"
say "HDF5 $DEB_VERSION built in $((SECONDS - start)) s"
