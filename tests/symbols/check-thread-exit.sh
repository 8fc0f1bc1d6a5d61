#!/usr/bin/env bash
# Checks that ending a thread runs none of the code of the given libraries:
# none of them holds a thread_local object that needs destruction. Such an
# object's destructor is registered at its first use through
# __cxa_thread_atexit, so a library that has one refers to that routine (an
# undefined symbol in an ELF library; on Windows, mingw links the routine into
# the DLL itself). Thread-local plain values, such as pointers, are fine:
# they need neither.
#
# Usage: check-thread-exit.sh NM LIBRARY...
set -euo pipefail

nm_tool=$1
shift

failures=0
for library in "$@"; do
  # The full symbol table where there is one, the dynamic one of an ELF library too.
  symbols=$({ "$nm_tool" "$library" 2>/dev/null || true; "$nm_tool" -D "$library" 2>/dev/null || true; })
  if [ -z "$symbols" ]; then
    echo "FAIL: no symbols read from $library" >&2
    failures=$((failures + 1))
  elif grep -E '__cxa_thread_atexit' <<<"$symbols" >&2; then
    echo "FAIL: $library has a thread_local object with a destructor (it refers to the routine above)" >&2
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "thread exit runs no code of: $*"
