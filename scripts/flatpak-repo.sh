#!/usr/bin/env bash
# Builds, offline, a local Flatpak repository from the files of the Debian
# packages installed on this machine: a runtime holding what Debian's
# chromium, firefox-esr and flatpak-xdg-utils need, and the two browsers as
# apps under their Flathub ids (org.chromium.Chromium, org.mozilla.firefox).
# The Flatpak suite installs them into a temporary installation.
#
#   scripts/flatpak-repo.sh REPO_DIR
#
# The repository is kept and made again only when the packages it is made of
# or this script change (a stamp inside it records both), so a second run on
# the same machine reuses it and a fresh machine builds it. Prints the
# repository's path.
set -euo pipefail
cd "$(dirname "$0")/.."

repo=$(realpath -m "${1:?usage: scripts/flatpak-repo.sh REPO_DIR}")
runtime_id=org.velmora.TestPlatform
branch=test
arch=$(flatpak --default-arch)
browsers=(chromium chromium-common firefox-esr)
# /bin/sh, env and the rest of what the browsers' wrappers and ours run, and
# ldconfig, with which flatpak builds the sandbox's library cache.
roots=(chromium firefox-esr flatpak-xdg-utils dash bash coreutils libc-bin)

# The installed packages the roots depend on, directly or not: for a choice
# of packages, the first one installed; for a virtual package, an installed
# one that provides it.
closure() {
  dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
    awk -F'\t' -v roots="$*" '
      $1 ~ /^ii/ {
        installed[$2] = 1
        depends[$2] = $4
        count = split($3, provides, ",")
        for (i = 1; i <= count; i++) {
          name = provides[i]
          gsub(/\([^)]*\)| /, "", name)
          if (name != "" && !(name in provider)) provider[name] = $2
        }
      }
      END {
        size = split(roots, queue, " ")
        for (next_one = 1; next_one <= size; next_one++) {
          package = queue[next_one]
          if (package in seen) continue
          seen[package] = 1
          items = split(depends[package], item, ",")
          for (i = 1; i <= items; i++) {
            choices = split(item[i], choice, "|")
            for (j = 1; j <= choices; j++) {
              name = choice[j]
              gsub(/\([^)]*\)|:any| /, "", name)
              if (name == "") continue
              if (name in installed) { queue[++size] = name; break }
              if (name in provider) { queue[++size] = provider[name]; break }
            }
          }
        }
        for (package in seen) print package
      }' | sort
}

mapfile -t packages < <(closure "${roots[@]}")
stamp=$( (
  cat "$0"
  dpkg-query -W -f='${Package} ${Version}\n' "${packages[@]}"
) | sha256sum | cut -d' ' -f1)
if [[ -f $repo/velmora-stamp && $(cat "$repo/velmora-stamp") == "$stamp" ]]; then
  echo "$repo"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-flatpak-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$repo"
mkdir -p "$(dirname "$repo")"
ostree init --mode=bare-user-only --repo="$work/repo"

# Copies the files (not the folders) of `packages` into `destination`, /usr
# merged into its top (Flatpak mounts it as /usr), /etc as its etc. Manual
# pages, documentation and translations are left out.
copy_packages() {
  local destination=$1
  shift
  mkdir -p "$destination"
  dpkg-query -L "$@" | sort -u | while IFS= read -r path; do
    [[ -L $path || -f $path ]] || continue
    # /bin, /lib and /sbin are links into /usr on the host.
    [[ -L $path && -d $path && $path != /usr/* ]] && continue
    case $path in
      */share/doc/* | */share/man/* | */share/info/* | */share/locale/* | */share/lintian/*) continue ;;
    esac
    printf '%s\n' "${path#/}"
  done >"$work/list"
  tar -C / --no-recursion -cf - -T "$work/list" |
    tar -C "$destination" --transform='s,^usr/,,S' -xf -
}

runtime_packages=()
for package in "${packages[@]}"; do
  [[ " ${browsers[*]} " == *" $package "* ]] || runtime_packages+=("$package")
done

files=$work/runtime/files
copy_packages "$files" "${runtime_packages[@]}"
# What flatpak expects of a runtime: a regular ldconfig in bin, a
# non-empty ld.so.conf, and flatpak-spawn on PATH inside the sandbox.
rm -f "$files/bin/ldconfig" "$files/etc/ld.so.conf"
cp /sbin/ldconfig "$files/bin/ldconfig"
printf '%s\n' "include /etc/ld.so.conf.d/*.conf" "/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)" \
  >"$files/etc/ld.so.conf"
cp /usr/libexec/flatpak-xdg-utils/flatpak-spawn "$files/bin/flatpak-spawn"
# write_metadata FILE GROUP ID: what flatpak reads of a runtime or an app;
# everything runs on our runtime.
write_metadata() {
  printf '[%s]\nname=%s\nruntime=%s\nsdk=%s\n' "$2" "$3" "$runtime_id/$arch/$branch" "$runtime_id/$arch/$branch" >"$1"
}
write_metadata "$work/runtime/metadata" Runtime "$runtime_id"
flatpak build-export --runtime --files=files "$work/repo" "$work/runtime" "$branch" >/dev/null

# build_app ID PACKAGE...: the app's folder, as flatpak build-init makes it
# (which would need the runtime installed), with the packages' files under
# /app.
build_app() {
  local id=$1 app=$work/$1
  shift
  mkdir -p "$app/var"
  write_metadata "$app/metadata" Application "$id"
  copy_packages "$app/files" "$@"
}
build_app org.chromium.Chromium chromium chromium-common
flatpak build-finish --share=ipc --share=network --command=/app/lib/chromium/chromium \
  "$work/org.chromium.Chromium" >/dev/null
flatpak build-export "$work/repo" "$work/org.chromium.Chromium" "$branch" >/dev/null
build_app org.mozilla.firefox firefox-esr
flatpak build-finish --share=ipc --share=network --persist=.mozilla --command=/app/lib/firefox-esr/firefox-esr \
  "$work/org.mozilla.firefox" >/dev/null
flatpak build-export "$work/repo" "$work/org.mozilla.firefox" "$branch" >/dev/null

echo "$stamp" >"$work/repo/velmora-stamp"
mv "$work/repo" "$repo"
echo "$repo"
