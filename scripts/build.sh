#!/usr/bin/env bash
# Configures and builds with Ninja. BUILD_TYPE picks the build
# (RelWithDebInfo, Debug, Sanitize for ASan+UBSan, Tsan); BUILD_DIR the folder.
# Extra arguments go to cmake --build (for example --target Orvalis).
set -euo pipefail
cd "$(dirname "$0")/.."
build_type="${BUILD_TYPE:-RelWithDebInfo}"
build_dir="${BUILD_DIR:-build/${build_type}}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build_dir" "$@"
