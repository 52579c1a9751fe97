#!/usr/bin/env bash
# Builds the agent, installs a default tree under build/tree and runs
# kvo-agent in the foreground on it (Ctrl-C stops it cleanly).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh" "$top/build"
cmake --install "$top/build" --prefix "$top/build/tree" >/dev/null
exec "$top/build/tree/bin/kvo-agent" --root "$top/build/tree" "$@"
