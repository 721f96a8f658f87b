#!/bin/sh
# Times `tolzelk task list` against a stand-in daemon holding 1,000 tasks, start to printed table,
# beside one curl process fetching the same 1,001 URLs over one connection, in the same run; and
# `tolzelk plugin list` on an empty daemon beside one curl GET. Prints medians and their ratios.
#
#   bench/tolzelk/run.sh build-rel [runs]
set -eu
build=${1:?usage: run.sh <build dir> [runs]}
runs=${2:-21}
tolzelk=$build/src/cmd/zelkctl/tolzelk
fake=$build/bench/tolzelk/zelk-bench-fake-daemon
dir=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$dir"' EXIT
sock=$dir/z.sock
mkfifo "$dir/in"
"$fake" "$sock" 1000 < "$dir/in" > "$dir/out" &
exec 3> "$dir/in"
while ! grep -q ready "$dir/out" 2>/dev/null; do sleep 0.05; done

# The URLs tolzelk asks for, in its order.
{
  echo 'url = "http://localhost/v3/tasks?all=false"'
  i=0
  while [ $i -lt 1000 ]; do
    printf 'url = "http://localhost/v3/tasks/task-%04d"\n' $i
    i=$((i + 1))
  done
} > "$dir/urls"

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

time_cmd() {
  i=0
  while [ $i -lt "$runs" ]; do
    start=$(now)
    "$@" > /dev/null
    end=$(now)
    echo $(((end - start) / 1000))
    i=$((i + 1))
  done | median
}

list_client=$(time_cmd "$tolzelk" -u "http+unix://$sock" task list)
list_curl=$(time_cmd curl -s --unix-socket "$sock" -K "$dir/urls")
plugins_client=$(time_cmd "$tolzelk" -u "http+unix://$sock" plugin list)
plugins_curl=$(time_cmd curl -s --unix-socket "$sock" -o /dev/null http://localhost/v3/plugins)

printf 'task list, 1,000 tasks: tolzelk %d us, curl %d us, ratio %s\n' "$list_client" \
  "$list_curl" "$(awk -v a="$list_client" -v b="$list_curl" 'BEGIN {printf "%.2f", a / b}')"
printf 'plugin list, empty: tolzelk %d us, curl %d us, ratio %s\n' "$plugins_client" \
  "$plugins_curl" "$(awk -v a="$plugins_client" -v b="$plugins_curl" 'BEGIN {printf "%.2f", a / b}')"
