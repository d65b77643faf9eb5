#!/usr/bin/env bash
# A call from one room into a room that its line of the table does not name
# must fail the build; with the room named there, the same call builds.
# Builds a throw-away project of three one-file rooms with the real
# cmake/KestrunRooms.cmake.
set -euo pipefail
source_root=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

project=$work/project
mkdir -p "$project"/{cmake,core,alpha,beta}
cp "$source_root/cmake/KestrunRooms.cmake" "$project/cmake/"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(rooms_check CXX)
set(CMAKE_CXX_STANDARD 20)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/cmake)
include(KestrunRooms)
kestrun_room(core)
kestrun_room(alpha)
kestrun_room(beta)
CMAKE
printf 'int core_value() { return 0; }\n' >"$project/core/core.cpp"
printf 'int core_value();\nint alpha_value() { return core_value() + 1; }\n' >"$project/alpha/alpha.cpp"
printf 'int alpha_value();\nint beta_value() { return alpha_value() + 1; }\n' >"$project/beta/beta.cpp"

# Builds the project with the given table; prints the build's output.
build_with() {
  printf '%s\n' "$@" >"$project/cmake/rooms.txt"
  rm -rf "$work/build"
  cmake -S "$project" -B "$work/build" -G Ninja >/dev/null
  cmake --build "$work/build" 2>&1
}

if output=$(build_with core alpha "beta alpha"); then
  :
else
  echo "FAIL: the declared call did not build:"
  echo "$output"
  exit 1
fi
if output=$(build_with core alpha beta); then
  echo "FAIL: beta calls alpha without naming it, and the build passed"
  exit 1
fi
if ! grep -q "alpha_value" <<<"$output"; then
  echo "FAIL: the build failed, but not on the undeclared call:"
  echo "$output"
  exit 1
fi
echo "ok: the undeclared call fails the build"
