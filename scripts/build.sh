#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing), then configures
# and builds. Environment: BUILD_DIR (default build), SANITIZE (address|thread),
# CMAKE_ARGS (extra configure arguments), BUILD_TARGETS (default: everything),
# EXTRA_PACKAGES (more Debian packages, e.g. the tests' browser).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev
          libace-dev libnewmat10-dev libfftw3-dev libpugixml-dev libpng-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          libopenigtlink-dev openigtlink-examples libeigen3-dev libcpp-httplib-dev
          dpkg-dev nlohmann-json3-dev
          ${EXTRA_PACKAGES:-})
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DSANITIZE="${SANITIZE:-}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
