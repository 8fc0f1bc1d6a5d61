#!/usr/bin/env bash
# Installs a configured and built busport tree into a fresh prefix, then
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

rm -rf "$work_dir"
mkdir -p "$work_dir"
prefix=$work_dir/prefix

echo "== install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" > "$work_dir/install.log"

# Only the headers that a client's include can reach are installed, so the
# callback table's index and hash, which no public header includes, must not
# be among them.
for private_header in ClassIndex.h ConcatenationHash.h ProcessHashKey.h LogLine.h Deadline.h; do
  if find "$prefix/include" -name "$private_header" | grep -q .; then
    echo "private header $private_header was installed" >&2
    exit 1
  fi
done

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
else
  echo "== no busport::nats in this tree"
fi
