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

echo "== consumer through find_package"
cmake -S "$consumer_dir" -B "$work_dir/cmake-build" -G "$generator" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="${extra_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${extra_flags[*]}" \
      > "$work_dir/cmake-configure.log" || { cat "$work_dir/cmake-configure.log"; exit 1; }
cmake --build "$work_dir/cmake-build"
"$work_dir/cmake-build/busport_consumer"

echo "== consumer through pkg-config"
libdir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir busport)
# Word splitting of the pkg-config output is intended.
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${extra_flags[@]}" "$consumer_dir/main.cpp" -o "$work_dir/pkg-config-consumer" \
       $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs busport) -Wl,-rpath,"$libdir"
"$work_dir/pkg-config-consumer"

if [ ! -f "$libdir/pkgconfig/busport-nats.pc" ]; then
  echo "== no busport::nats in this tree"
  exit 0
fi
nats_consumer_dir=$(dirname "$consumer_dir")/nats-consumer

echo "== NATS consumer through find_package"
cmake -S "$nats_consumer_dir" -B "$work_dir/nats-cmake-build" -G "$generator" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="${extra_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${extra_flags[*]}" \
      > "$work_dir/nats-cmake-configure.log" || { cat "$work_dir/nats-cmake-configure.log"; exit 1; }
cmake --build "$work_dir/nats-cmake-build"
"$work_dir/nats-cmake-build/busport_nats_consumer"

echo "== NATS consumer through pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${extra_flags[@]}" "$nats_consumer_dir/main.cpp" -o "$work_dir/pkg-config-nats-consumer" \
       $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs busport-nats) -Wl,-rpath,"$libdir"
"$work_dir/pkg-config-nats-consumer"
