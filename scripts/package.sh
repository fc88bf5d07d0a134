#!/usr/bin/env bash
# Builds the Debian package of Quirelle and prints its file name.
# Usage: scripts/package.sh [BUILD_DIR]   (default build/package)
# Install it with: sudo apt install ./build/package/quirelle_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --package
build=${1:-build/package}

# Debian's own compiler and linker flags, with every hardening feature
# (stack protector, fortified calls, read-only relocations, immediate
# binding); -D options come with CPPFLAGS. The packaged program is stripped,
# so debugging information would only cost build time.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The install step builds only what it installs: the tests, benchmarks
# and fuzz targets stay out of the package build.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --target quirelle quirelle_docs -j"$(nproc)"
rm -f "$build"/quirelle_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/quirelle_*.deb
