#!/usr/bin/env bash
# Installs what zelk needs, builds everything (release) and runs the daemon on its embedded
# default configuration. Extra arguments go to the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
daemon=build/src/cmd/tolzelkd/tolzelkd
if [ ! -x "$daemon" ]; then
  echo "run: everything that exists was built; the daemon tolzelkd is not built yet, so nothing runs."
  exit 0
fi
exec "$daemon" "$@"
