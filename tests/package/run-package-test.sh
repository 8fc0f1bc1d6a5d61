#!/usr/bin/env bash
# Installs a configured and built busport tree into a fresh prefix, checks
# that exactly the public headers of the source tree were installed, then
# builds the consumer project against it twice, through find_package and
# through pkg-config, and runs both programs; the same for the NATS consumer
# (the directory beside the consumer's) when the tree has busport::nats.
# Usage: run-package-test.sh <build dir> <consumer source dir> <work dir>
#        <c++ compiler> <cmake generator> [extra compile and link flag ...]
# The extra flags reach both consumer builds; a sanitizer build passes its
# -fsanitize flags here, since an instrumented library needs an
# instrumented program.
set -euo pipefail

build_dir=$1
consumer_dir=$2
work_dir=$3
cxx=$4
generator=$5
shift 5
extra_flags=("$@")
# The consumer's sources lie in tests/package/ of the tree under test.
source_root=$(cd "$consumer_dir/../../.." && pwd)

rm -rf "$work_dir"
mkdir -p "$work_dir"
prefix=$work_dir/prefix

echo "== install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" > "$work_dir/install.log"

# The installed headers, from the install manifest, relative to the
# include folder: busport/registry/MessageAddress.h and so on.
mapfile -t installed_headers < <(sed -n "s|^$prefix/include/\(.*\.h\)\$|\1|p" "$build_dir/install_manifest.txt" | sort)
# The source tree's headers: those of a detail/ folder (in busport/ and in
# the stand-ins of platform/) only the library's own sources include, and
# they must stay out of the install; every other header under busport/ is
# public and must be in it. The NATS dispatcher's public headers are
# installed with its library, so they count only when this tree has
# busport::nats (its pkg-config file is installed then).
mapfile -t private < <(cd "$source_root" && find busport platform -path '*/detail/*' -name '*.h' | sort)
mapfile -t public < <(cd "$source_root" && find busport -name '*.h' -not -path '*/detail/*' | sort)
if ! grep -q '/busport-nats\.pc$' "$build_dir/install_manifest.txt"; then
  mapfile -t public < <(printf '%s\n' "${public[@]}" | grep -v '^busport/nats/')
fi
if [ ${#private[@]} -eq 0 ] || [ ${#public[@]} -eq 0 ]; then
  echo "no private or no public headers found under $source_root" >&2
  exit 1
fi
mapfile -t wrongly_installed < <(comm -12 <(printf '%s\n' "${private[@]}") <(printf '%s\n' "${installed_headers[@]}"))
mapfile -t not_installed < <(comm -23 <(printf '%s\n' "${public[@]}") <(printf '%s\n' "${installed_headers[@]}"))
for header in "${wrongly_installed[@]}"; do
  echo "private header $header was installed" >&2
done
for header in "${not_installed[@]}"; do
  echo "public header $header was not installed" >&2
done
if [ ${#wrongly_installed[@]} -ne 0 ] || [ ${#not_installed[@]} -ne 0 ]; then
  exit 1
fi
echo "== headers: ${#public[@]} public installed, ${#private[@]} private left out"

# Builds the consumer project in $1 (its program named $2) through
# find_package and, against the pkg-config module $3, through pkg-config,
# and runs both programs.
build_and_run() {
  local source=$1 program=$2 module=$3
  echo "== $program through find_package"
  cmake -S "$source" -B "$work_dir/$program-cmake" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_FLAGS="${extra_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${extra_flags[*]}" \
        > "$work_dir/$program-configure.log" || { cat "$work_dir/$program-configure.log"; exit 1; }
  cmake --build "$work_dir/$program-cmake"
  "$work_dir/$program-cmake/$program"

  echo "== $program through pkg-config"
  # Word splitting of the pkg-config output is intended.
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 "${extra_flags[@]}" "$source/main.cpp" -o "$work_dir/$program-pkg-config" \
         $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs "$module") -Wl,-rpath,"$libdir"
  "$work_dir/$program-pkg-config"
}

libdir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir busport)
build_and_run "$consumer_dir" busport_consumer busport
if [ -f "$libdir/pkgconfig/busport-nats.pc" ]; then
  build_and_run "$(dirname "$consumer_dir")/nats-consumer" busport_nats_consumer busport-nats
  # busport-tap comes with the NATS library on Linux (the build says so),
  # and runs from the prefix: it finds the libraries in lib/.
  if [ "${BUSPORT_PACKAGE_HAS_TAP:-}" = 1 ]; then
    echo "== bin/busport-tap"
    "$prefix/bin/busport-tap" --help > "$work_dir/tap-help.log"
    grep -q '^  stats' "$work_dir/tap-help.log" || { cat "$work_dir/tap-help.log"; exit 1; }
  fi
else
  echo "== no busport::nats in this tree"
fi

# Asking the installation in $1 for component $2, which it lacks, must fail
# and say so: the reason given has to contain $3.
expect_missing_component() {
  local installed=$1 component=$2 reason=$3
  local project=$work_dir/missing-$component
  mkdir -p "$project"
  cat > "$project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.16)
project(busport_missing_component LANGUAGES CXX)
find_package(busport CONFIG REQUIRED COMPONENTS $component)
END
  echo "== find_package(busport COMPONENTS $component) fails"
  if cmake -S "$project" -B "$project/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
           -DCMAKE_PREFIX_PATH="$installed" > "$project/configure.log" 2>&1; then
    echo "find_package(busport COMPONENTS $component) succeeded against $installed" >&2
    exit 1
  fi
  # CMake wraps the reason over several lines.
  if ! tr -s ' \n' '  ' < "$project/configure.log" | grep -qF -- "$reason"; then
    echo "the failure does not say: $reason" >&2
    cat "$project/configure.log" >&2
    exit 1
  fi
}
expect_missing_component "$prefix" tap 'component "tap": busport has no such component'

# busport built from its source tree as another project's subproject, with
# its NATS library turned off: only the libraries are built (GoogleTest is
# made unfindable to show that nothing needs it), a program links them, and
# their installation then lacks the nats component. The build is the same
# whatever the tree under test was built with, so it runs once, in the
# uninstrumented suite.
if [ ${#extra_flags[@]} -eq 0 ]; then
  subproject=$work_dir/subproject
  echo "== busport as a subproject, without its NATS library"
  cmake -S "$source_root/tests/package/subproject" -B "$subproject" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
        -DBUSPORT_SOURCE_DIR="$source_root" -DBUSPORT_BUILD_NATS=OFF -DBUSPORT_INSTALL=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$work_dir/subproject-configure.log" ||
    { cat "$work_dir/subproject-configure.log"; exit 1; }
  cmake --build "$subproject" -j 2
  "$subproject/busport_subproject_consumer"
  cmake --install "$subproject" --prefix "$work_dir/prefix-core" > "$work_dir/install-core.log"
  expect_missing_component "$work_dir/prefix-core" nats 'busport was built without it (BUSPORT_BUILD_NATS was OFF)'
fi
