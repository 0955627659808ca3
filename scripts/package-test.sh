#!/usr/bin/env bash
# The package test. Makes the Debian package from the plain build, installs
# it into this machine with dpkg, loads the installed code-signing module,
# runs the real-browser tests against the
# installed bridge through the system manifests, diagnoses, installs the
# package again over itself, purges it while a bridge runs (the bridge keeps
# relaying), and checks that nothing of ours is left on the machine.
#
# It changes the machine it runs on: run it on a machine you can throw away
# (CI runs it as root on one). As another user it installs, purges and runs
# the browser tests through sudo. It refuses to start when velmora-bridge is
# already installed, and purges the package again if it fails half-way.
#
#   scripts/package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

package=velmora-bridge
bridge=/usr/libexec/velmora/velmora-bridge
origin=chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/
# Every wait below ends after this many seconds.
patience=10

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
  echo "$package is installed on this machine; the test would purge it. Remove it first: dpkg --purge $package" >&2
  exit 1
fi

work=$(mktemp -d)
installed_by_us=0
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((installed_by_us)) && dpkg-query -W "$package" >/dev/null 2>&1; then
    "${as_root[@]}" dpkg --purge "$package" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step_start=$SECONDS
step() {
  echo "== package: $* (after $((SECONDS - step_start)) s)"
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# dpkg, waiting while another package manager holds its lock (set-up or
# another job may be installing).
dpkg_waiting() {
  local deadline=$((SECONDS + 600)) output
  until output=$("${as_root[@]}" dpkg "$@" 2>&1); do
    if [[ $output == *"lock"* ]] && ((SECONDS < deadline)); then
      sleep 2
      continue
    fi
    echo "$output" >&2
    return 1
  done
  echo "$output"
}

# Every file and folder where a package or a browser's manifests go, each
# behind its type (f, d, l, ...).
file_list() {
  find /etc /usr /opt /var/lib/dpkg/info -xdev -printf '%y %p\n' 2>/dev/null | sort
}

# Our host manifests wherever a browser looks (system folders, /opt, the
# Gecko browsers' folders under /usr/lib and /usr/share).
our_manifests() {
  find /etc /opt /usr/lib /usr/lib64 /usr/share -xdev \( -name com.velmora.bridge.json -o -name com.quenlark.bridge.json \) 2>/dev/null || true
}

# The real-browser tests, each against the installed bridge through the
# system manifests. A test binary that this build does not have is skipped.
browser_tests() {
  local ran=0 binary
  for binary in build/tests/e2e/chromium_e2e_test build/tests/e2e/firefox*_test; do
    [[ -x $binary ]] || continue
    echo "-- $binary"
    "${as_root[@]}" env VELMORA_E2E_SYSTEM_MANIFESTS=1 timeout 300 "$binary" || fail "$binary against the installed package"
    ran=$((ran + 1))
  done
  ((ran > 0)) || fail "no browser test binary in build/tests/e2e"
}

wait_for() {
  local file=$1 text=$2 deadline=$((SECONDS + patience))
  until grep -aqF -- "$text" "$file"; do
    ((SECONDS < deadline)) || fail "no \"$text\" in $file within $patience s: $(cat -v "$file")"
    sleep 0.1
  done
}

# Writes the envelope $1 as one frame (4-byte little-endian length, then
# the bytes) to descriptor 7.
frame() {
  local n=${#1}
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8 & 255)))\\x$(printf %02x $((n >> 16 & 255)))\\x$(printf %02x $((n >> 24 & 255)))%s" "$1" >&7
}

# Sets exit_status to the status of process $1 once it has ended, within
# $patience seconds.
wait_for_exit() {
  local pid=$1 deadline=$((SECONDS + patience))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "process $pid still runs after $patience s"
    sleep 0.1
  done
  exit_status=0
  wait "$pid" || exit_status=$?
}

step "making the package"
deb=$(scripts/package.sh | tail -n 1)
ls -l "$deb"

step "lintian"
# In a folder of ours: lintian leaves a cache file of its own in $TMPDIR.
lintian_said=$(TMPDIR=$work lintian --fail-on error --display-info "$deb" 2>&1) || lintian_failed=1
grep -v "running with root privileges" <<<"$lintian_said" || true
((${lintian_failed:-0} == 0)) || fail "lintian reports errors"

file_list >"$work/before"

step "installing"
dpkg_waiting -i "$deb"
installed_by_us=1
dpkg --verify "$package" || fail "the installed files differ from the package"

step "the installed bridge's code-signing module loads"
# The bridge loads it only when it first checks an application: loaded here
# as it would be, stripped as installed, it must give its one entry point.
module=${bridge%/*}/velmora-codesigning.so
perl -MDynaLoader -e '
  my $module = DynaLoader::dl_load_file($ARGV[0], 0) or die DynaLoader::dl_error(), "\n";
  DynaLoader::dl_find_symbol($module, "velmoraCodeSigningEntryPoints") or die DynaLoader::dl_error(), "\n";' "$module" ||
  fail "$module does not load"
if ldd "$bridge" | grep -q libcrypto; then fail "$bridge loads libcrypto at every start"; fi

step "the browser tests through the system manifests"
browser_tests
dpkg --verify "$package" || fail "a browser test left the package's manifests changed"

step "every browser family finds the bridge"
mkdir "$work/home"
HOME=$work/home velmora-bridge-install --diagnose >"$work/diagnosis" || fail "--diagnose: $(cat "$work/diagnosis")"
sed -n 's/ (user data directory .*//p' "$work/diagnosis" | sort >"$work/browsers"
sed -n 's/^Ready for com.velmora.bridge in: \(.*\)\.$/\1/p' "$work/diagnosis" | sed 's/, /\n/g' | sort >"$work/ready"
if [[ ! -s $work/browsers ]] || ! cmp -s "$work/browsers" "$work/ready"; then
  fail "not every browser finds the bridge: $(cat "$work/diagnosis")"
fi
tail -n 1 "$work/diagnosis"

step "installing over the installed package"
dpkg_waiting -i "$deb"
dpkg --verify "$package" || fail "the upgraded files differ from the package"
browser_tests

step "purging while a bridge runs"
/usr/bin/velmora-stub-app --socket "$work/vm.sock" 2>"$work/stub.log" &
stub=$!
pids+=("$stub")
wait_for "$work/stub.log" "listening on"
mkfifo "$work/to-bridge"
VELMORA_SOCKET_PATH=$work/vm.sock VELMORA_NO_LAUNCH=1 "$bridge" "$origin" \
  <"$work/to-bridge" >"$work/from-bridge" 2>"$work/bridge.log" &
running=$!
pids+=("$running")
exec 7>"$work/to-bridge"
frame '{"v":1,"id":"p-1","kind":"session.hello","body":{}}'
wait_for "$work/from-bridge" '"kind":"session.welcome"'
dpkg_waiting --purge "$package"
[[ ! -e $bridge ]] || fail "$bridge is still there after purging"
frame '{"v":1,"id":"p-2","kind":"ping","body":{}}'
wait_for "$work/from-bridge" '"re":"p-2"'
frame '{"v":1,"id":"p-3","kind":"grab.offer","body":{"url":"https://example.com/a.zip"}}'
wait_for "$work/from-bridge" '"kind":"grab.verdict"'
exec 7>&-
wait_for_exit "$running"
((exit_status == 0)) || fail "the bridge exited with status $exit_status: $(cat "$work/bridge.log")"
wait_for "$work/bridge.log" "[velmora-bridge] exiting: endOfInput"
kill -TERM "$stub"
wait_for_exit "$stub"
pids=()
echo "the running bridge answered the ping and the offer after the purge, and ended at the end of its input"

step "nothing of ours is left"
file_list >"$work/after"
left=()
while read -r _ path; do
  # Installed meanwhile by another package manager: not ours.
  dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
done < <(comm -13 "$work/before" "$work/after")
((${#left[@]} == 0)) || fail "left behind by the purge: ${left[*]}"
# dpkg removes the empty folders a package held, also one that was there
# (empty and nobody's) before the package came, such as /etc/opt.
gone=$(comm -23 "$work/before" "$work/after")
if [[ -n $gone ]]; then
  if grep -qv '^d ' <<<"$gone"; then fail "removed by the purge although there before: $gone"; fi
  echo "empty folders that were there before, removed by dpkg with the package's: $(cut -d ' ' -f 2- <<<"$gone")"
  # Put back as they were, so the machine is left as found.
  cut -d ' ' -f 2- <<<"$gone" | xargs -d '\n' "${as_root[@]}" install -d -m 0755
fi
manifests=$(our_manifests)
[[ -z $manifests ]] || fail "manifests left: $manifests"
installed_by_us=0

step "done"
