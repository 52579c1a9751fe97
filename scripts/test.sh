#!/usr/bin/env bash
# Builds and runs every test: unit and end-to-end tests on a normal build,
# then the unit tests (and the end-to-end tests labelled "sanitized") once
# more under AddressSanitizer and UBSan, then each libFuzzer target for a
# few seconds (clang build in build-fuzz), then the Windows build and its
# tests under Wine (build-windows; KVO_SKIP_WINDOWS=1 leaves it out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh" "$top/build"
(cd "$top/build" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
"$top/scripts/build.sh" "$top/build-asan" -DKVO_SANITIZE=ON -DKVO_BUILD_BENCH=OFF
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$(nproc)" -L 'unit|sanitized' --timeout 600)
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -DKVO_FUZZ=ON -DKVO_BUILD_TESTS=OFF \
  -DKVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build-fuzz" --target kvo_fuzz -j"$(nproc)"
(cd "$top/build-fuzz" && ctest --output-on-failure -j"$(nproc)" -L fuzz --timeout 600)
if [ "${KVO_SKIP_WINDOWS:-0}" != 1 ]; then
  "$top/scripts/setup-deps-windows.sh" "$top/build-windows/deps"
  (cd "$top" && cmake --preset windows >/dev/null && cmake --build --preset windows \
    && ctest --preset windows)
fi
