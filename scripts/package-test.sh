#!/usr/bin/env bash
# The package test. Makes the Debian package from the plain build, installs
# it into this machine with dpkg, loads the installed code-signing module,
# runs the real-browser tests against the
# installed bridge through the system manifests, diagnoses, shows the dpkg
# trigger sealing an application installed from a test package (and sealing
# it again on its upgrade), installs the package again over itself, purges
# it while a bridge runs (the bridge keeps relaying), and checks that
# nothing of ours is left on the machine.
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

test_app=velmora-test-app
test_app_executable=/opt/$test_app/velmora
trust_store=/etc/velmora/codesign-anchors.pem
seals=/var/lib/velmora/seals

work=$(mktemp -d)
installed_by_us=0
trust_store_by_us=0
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((installed_by_us)) && dpkg-query -W "$test_app" >/dev/null 2>&1; then
    "${as_root[@]}" dpkg --purge "$test_app" >/dev/null || true
  fi
  if ((trust_store_by_us)); then "${as_root[@]}" rm -f "$trust_store"; fi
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

# A code-signing authority and a leaf it issued for the team PKGTEST001, made
# with the openssl command, valid for a day.
make_signer() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Velmora package test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Velmora package test/OU=PKGTEST001" \
    -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
  printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' >"$work/leaf.ext"
  openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null
}

# The test application's package at version $1: a signed copy of the stub
# application as $test_app_executable (each version's code its own) and
# the desktop entry velmora-open starts it by. Prints the package's path.
test_app_package() {
  local version=$1 root=$work/$test_app-$1
  install -d "$root/DEBIAN" "$root/opt/$test_app" "$root/usr/share/applications"
  cp /usr/bin/velmora-stub-app "$root$test_app_executable"
  printf 'velmora-test-app %s\n' "$version" >>"$root$test_app_executable"
  chmod 0755 "$root$test_app_executable"
  velmora-codesign sign --identifier app.velmora.mac --cert "$work/leaf.pem" --key "$work/leaf.key" \
    "$root$test_app_executable" >/dev/null
  printf '[Desktop Entry]\nType=Application\nName=Velmora (test)\nExec=%s\n' "$test_app_executable" \
    >"$root/usr/share/applications/app.velmora.mac.desktop"
  cat >"$root/DEBIAN/control" <<CONTROL
Package: $test_app
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Velmora developers <packaging@velmora.app>
Description: stand-in for the Velmora application, for the package test
CONTROL
  dpkg-deb --root-owner-group --build "$root" "$work/${test_app}_$version.deb" >/dev/null
  echo "$work/${test_app}_$version.deb"
}

# The seal folder's one seal, checked to name the installed executable and
# be current; prints its file name.
the_seal() {
  local listed
  listed=$(velmora-codesign seals)
  [[ $(wc -l <<<"$listed") -eq 1 && $listed == "$test_app_executable: app.velmora.mac, team PKGTEST001, until "* &&
    $listed != *stale* ]] || fail "not one current seal of $test_app_executable: $listed"
  local names=("$seals"/*.seal)
  ((${#names[@]} == 1)) || fail "not one seal file in $seals: ${names[*]}"
  [[ $(stat -c %U:%a "$seals" "${names[0]}" | tr '\n' ' ') == "root:755 root:644 " ]] ||
    fail "the seal folder or file is not root's alone: $(stat -c '%n %U %a' "$seals" "${names[0]}")"
  basename "${names[0]}"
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

step "the trigger seals an application installed from a package, and again on its upgrade"
[[ -d $seals && ! -e $trust_store ]] || fail "expected an empty seal folder and no trust store after installing"
make_signer
"${as_root[@]}" install -m 0644 "$work/ca.pem" "$trust_store"
trust_store_by_us=1
dpkg_waiting -i "$(test_app_package 1.0)"
first=$(the_seal)
echo "installed $test_app 1.0: sealed as $first"
dpkg_waiting -i "$(test_app_package 2.0)"
second=$(the_seal)
[[ $second != "$first" ]] || fail "the upgraded executable kept the seal of the old one"
echo "upgraded $test_app to 2.0: sealed again as $second, the old seal gone"
dpkg_waiting --purge "$test_app"
[[ -z $(ls -A "$seals") ]] || fail "seals left after removing $test_app: $(ls -A "$seals")"
echo "removed $test_app: its seal is gone"
"${as_root[@]}" rm -f "$trust_store"
trust_store_by_us=0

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
[[ ! -e /var/lib/velmora ]] || fail "the seal folder is left after purging: $(ls -la /var/lib/velmora)"
installed_by_us=0

step "done"
