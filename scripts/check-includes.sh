#!/usr/bin/env bash
# Checks the direction of includes between the rooms: a product file (not a
# test, a test helper or a fuzzer) includes headers of its own room and of
# rooms below it only, never of a room above it or beside it. Prints each
# include that breaks the rule; exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The rooms from the bottom up, each with its rank: a room may include a
# room of lower rank. Rooms of the same rank are neighbours and include
# neither the other.
rooms=(
  "platform/system 0" "platform/threads 1" "platform/process 2" "platform/codesigning 3"
  "platform/confinement 4" "platform/standins 5"
  "VelmoraWire/framing 10" "VelmoraWire/envelope 11" "VelmoraWire/socket 12" "VelmoraWire/trust 13"
  "core/session 20" "core/bridge 21" "core/stub 21"
  "safari-relay 30" "native-messaging 30"
)

# room_of PATH: the room PATH lies in and its rank, or nothing.
room_of() {
  local entry
  for entry in "${rooms[@]}"; do
    if [[ $1 == "${entry% *}/"* ]]; then
      echo "$entry"
      return 0
    fi
  done
  return 0
}

broken=0
while IFS= read -r -d '' file; do
  case $file in
    *_test.cpp | */testing/*) continue ;;
  esac
  from=$(room_of "$file")
  [[ -n $from ]] || continue
  while IFS= read -r included; do
    to=$(room_of "$included")
    [[ -n $to ]] || continue
    if [[ ${to% *} == "${from% *}" ]]; then continue; fi
    if ((${to#* } >= ${from#* })); then
      echo "$file includes $included: ${from% *}/ may include only rooms below it"
      broken=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -z '*.cpp' '*.h')

if ((broken)); then exit 1; fi
echo "includes: every room includes only itself and the rooms below it"
