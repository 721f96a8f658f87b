#!/usr/bin/env bash
# Installs what zelk needs, builds the daemon (release) and runs it in the foreground on its
# defaults, logging at info level to standard output. Extra arguments go to the daemon (for
# example --plugin-trust 0 to load unsigned plugins).
#
# Run as root on a fresh machine, it first makes the folders the defaults name (the daemon makes
# none of them, its socket folder included) and, when missing, an empty keyring file at the
# default keyring path, which the default trust level needs. When the task autoload folder holds
# no task file (.yaml, .yml or .json), it gets examples/tasks/host-metrics-file.yaml, so the
# daemon collects the host's metrics every 10 s into /var/log/Quorvel/Zelk/host-metrics.json;
# a task file already there is never replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"${ZELK_JOBS:-$(nproc)}" --target tolzelkd
daemon=build/src/cmd/tolzelkd/tolzelkd

if [ "$(id -u)" = 0 ]; then
  root=/opt/Quorvel/Zelk
  for dir in "$root/run" "$root/bin" "$root/bin/uploaded" "$root/lib" "$root/plugins.d" \
             "$root/etc/tasks.d" "$root/etc/tasks-autoload.d" /var/log/Quorvel/Zelk; do
    [ -d "$dir" ] || { mkdir -p "$dir"; echo "run: made $dir"; }
  done
  install -d -m 0700 "$root/.gnupg"
  keyring=$root/.gnupg/tolzelk.gpg
  if [ ! -e "$keyring" ]; then
    install -m 0600 /dev/null "$keyring"
    echo "run: made the empty keyring $keyring"
  fi
  autoload=$root/etc/tasks-autoload.d
  if [ -z "$(find "$autoload" \( -type f -o -type l \) \( -name '*.yaml' -o -name '*.yml' -o -name '*.json' \) \
    -print -quit)" ]; then
    cp -n examples/tasks/host-metrics-file.yaml "$autoload/"
    chmod 0644 "$autoload/host-metrics-file.yaml"
    echo "run: copied examples/tasks/host-metrics-file.yaml into $autoload"
  fi
fi

exec "$daemon" --log-path '' --log-level info "$@"
