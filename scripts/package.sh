#!/usr/bin/env bash
# Builds the Debian package tracking-server_<version>_<arch>.deb in
# build-package/ (a build of its own; the packed binaries are stripped): the
# server, the simulators, igtl-listen, the examples, the documentation and the
# systemd unit, with the Debian packages it needs declared as dependencies.
#   dpkg -i build-package/tracking-server_*.deb   (or apt-get install ./build-package/...)
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-package}
# Only what the package holds; cpack installs without building the rest.
targets="tracking-server igtl-listen $(cd tools && ls -d *-sim | tr '\n' ' ')"
[ -d tools/pivot-calibrate ] && targets+=" pivot-calibrate"
BUILD_TARGETS="$targets" \
  scripts/build.sh
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls "$BUILD_DIR"/tracking-server_*.deb
