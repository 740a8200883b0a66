#!/usr/bin/env bash
# Builds the release of the current commit twice, from two clones in folders of different names
# and depths, one after the other, with different time zones, umasks, locales and job counts,
# and compares dubrik.exe and the zip byte for byte. Each ./package also checks its own zip,
# and tests/test_package.py proves that check against faulty copies of it.
# Usage: tests/reproducible.sh [WORK_DIR]; prints one line "reproducible: ..." at the end.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$src/build/reproducible}
rm -rf "$work" && mkdir -p "$work" && work=$(cd "$work" && pwd)
commit=$(git -C "$src" rev-parse HEAD)
[ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ] &&
  echo "note: uncommitted changes are not part of this check; it builds commit $commit"

one=$work/one/dubrik
two=$work/second-clone/somewhere/deeper/dubrik-copy
fail() { echo "reproducible: FAILED ($*)"; exit 1; }
for dir in "$one" "$two"; do
  git clone -q --no-checkout "$src" "$dir" && git -C "$dir" checkout -q --detach "$commit" ||
    fail "could not clone $src"
done

(cd "$one" && umask 022 && env -u SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8 DUBRIK_JOBS=2 \
  ./package) >"$work/one.txt" 2>&1 || { tail -n 20 "$work/one.txt"; fail "the first build"; }
(cd "$two" && umask 077 && env -u SOURCE_DATE_EPOCH TZ=Asia/Tokyo LC_ALL=C DUBRIK_JOBS=1 \
  ./package) >"$work/two.txt" 2>&1 || { tail -n 20 "$work/two.txt"; fail "the second build"; }
grep -E "^(zip|size|sha256|dubrik.exe|version record|package check):" "$work/one.txt"
zip=$(sed -n 's/^zip: //p' "$work/one.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$one/build/release/CMakeCache.txt")
python3 "$src/tests/test_package.py" "$one/$zip" --source "$one" --version "$version" ||
  fail "the package check lets a faulty zip through"

same=1
for f in build/release/dubrik.exe "$zip"; do
  if ! cmp "$one/$f" "$two/$f"; then
    same=0
    cmp -l "$one/$f" "$two/$f" | head -n 5
  fi
done
[ "$same" -eq 1 ] || fail "the two builds differ"
echo "reproducible: the two builds of $commit gave the same dubrik.exe and zip, byte for byte"
