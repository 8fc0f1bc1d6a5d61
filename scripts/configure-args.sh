# Sourced by the scripts that configure a CMake build (scripts/test,
# scripts/fuzz, scripts/check-valgrind, scripts/check-tidy, .ci/run): sets
# the array configure_args to the options that every such configure passes.
# In CI (CI=true) warnings are errors, so that a warning fails the run rather
# than scrolling past; a user's own build only prints them.
# shellcheck shell=bash
configure_args=()
if [ "${CI:-}" = "true" ]; then
  configure_args+=(-DBUSPORT_WARNINGS_AS_ERRORS=ON)
fi
