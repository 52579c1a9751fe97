#!/usr/bin/env bash
# Builds the agent, installs a default tree under build/tree and runs
# kvo-agent in the foreground on it (Ctrl-C stops it cleanly). Settings
# changed in build/tree/config are kept across runs (scripts/install-tree.sh
# says which, and where the new default is).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh" "$top/build"
"$top/scripts/install-tree.sh" "$top/build" "$top/build/tree"
exec "$top/build/tree/bin/kvo-agent" --root "$top/build/tree" "$@"
