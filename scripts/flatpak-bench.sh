#!/usr/bin/env bash
# What the Flatpak route costs per host start: a browser in its sandbox
# starts the script velmora-bridge-install writes, which has Flatpak's
# session helper start velmora-bridge on the host. Times STARTS starts of
# the bridge that way from inside org.mozilla.firefox's sandbox, beside the
# same bridge started directly on the host (the baseline), in the same run;
# each start ends with the bridge's exit at the end of its input. Uses the
# repository of scripts/flatpak-repo.sh, a Flatpak installation and session
# bus of its own, and removes them when it ends.
#
#   scripts/flatpak-bench.sh [BUILD_DIR [STARTS]]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(realpath "${1:-build}")
starts=${2:-200}
bridge=$build_dir/bridge/velmora-bridge
repo=$(scripts/flatpak-repo.sh "$build_dir/flatpak-repo")

work=$(mktemp -d /tmp/velmora-flatpak-bench.XXXXXX)
bus_pid=
finish() {
  [[ -z $bus_pid ]] || kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run FLATPAK_USER_DIR=$work/flatpak
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid=3 3>"$work/bus.pid"
bus_pid=$(cat "$work/bus.pid")
flatpak --user remote-add --no-gpg-verify velmora-test "file://$repo"
flatpak --user install -y --noninteractive velmora-test org.mozilla.firefox >/dev/null
flatpak --user override --talk-name=org.freedesktop.Flatpak org.mozilla.firefox
"$build_dir/tools/velmora-bridge-install/velmora-bridge-install" --user --browser flatpak:org.mozilla.firefox \
  --bridge "$bridge" >/dev/null
app=$HOME/.var/app/org.mozilla.firefox
manifest=$app/.mozilla/native-messaging-hosts/com.velmora.bridge.json

# time_starts PROGRAM: one line per start, its nanoseconds, as a browser
# starts a Firefox-family host (the manifest's path, the add-on id).
# shellcheck disable=SC2016 # expanded by the inner shell
loop='for i in $(seq "$1"); do
  t=$(date +%s%N); "$2" "$3" extension@velmora.app </dev/null >/dev/null 2>&1; echo $(($(date +%s%N) - t))
done'
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1e6 }'; }

# Warm both routes first: the session helper starts on the first call.
sh -c "$loop" sh 5 "$bridge" "$manifest" >/dev/null
flatpak run --command=sh org.mozilla.firefox -c "$loop" sh 5 "$app/velmora-bridge-flatpak" "$manifest" >/dev/null
direct=$(sh -c "$loop" sh "$starts" "$bridge" "$manifest" | median)
routed=$(flatpak run --command=sh org.mozilla.firefox -c "$loop" sh "$starts" "$app/velmora-bridge-flatpak" \
  "$manifest" | median)
echo "velmora-bridge start to exit, p50 of $starts starts each:"
echo "  direct (the baseline)             $direct ms"
echo "  through flatpak-spawn --host      $routed ms"
awk -v a="$direct" -v b="$routed" 'BEGIN { printf "  the Flatpak route adds            %.2f ms per start\n", b - a }'
