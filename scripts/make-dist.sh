#!/usr/bin/env bash
# make-dist.sh - build the shipped boxReduce.dll and pack it into a zip in dist/.
#
#   bash scripts/make-dist.sh [--release]
#
# The zip holds, in this order, boxReduce.dll at its root and the folder boxReduce/ with
# README.md (the script authors' guide, docs/scripting.md), CHANGELOG.md and LICENSE:
# unpacked into a host's plug-in folder it adds one DLL and one folder, both named after
# the plug-in, and overwrites no other plug-in's README or LICENSE. Beside the zip in dist/
# go the DLL alone (for those who check an installed one against it) and SHA256SUMS, which
# lists the SHA-256 of both, so that `sha256sum -c SHA256SUMS` in dist/ checks them.
#
# The version is BOXREDUCE_VERSION of the top-level CMakeLists.txt, as CMake read it. A
# release (1.0.1) packs boxReduce-1.0.1-win32.zip and must have its CHANGELOG.md section
# dated; a build between releases (1.0.1-dev) packs boxReduce-1.0.1-dev-<commit>-win32.zip.
# --release refuses anything but a release, packed from a checkout without changes.
#
# The same commit gives the same zip, byte for byte, from any checkout at any time: the
# DLL has no time stamp or build path in it, and every entry of the zip gets the time
# of the commit (SOURCE_DATE_EPOCH, when set, instead), the same mode, and no extra
# fields. A DLL whose exports, imports or version resource differ from what the release
# states is never packed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

release=false
case ${1:-} in
    --release) release=true ;;
    "") ;;
    *) echo "usage: bash scripts/make-dist.sh [--release]" >&2; exit 2 ;;
esac

# What the win32 build needs: the MinGW cross compiler, and zip. Wine is for the tests only.
bash scripts/install-deps.sh cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 zip

# Its own build tree, without the tests: the win32 preset's flags, only the DLL.
build=build/dist-win32
cmake --preset win32 -B "$build" -DBOXREDUCE_TESTS=OFF >/dev/null
version=$(sed -n 's/^BOXREDUCE_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
commit=$(sed -n 's/^BOXREDUCE_COMMIT:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-dist: CMake gave no project version in $build" >&2; exit 1; }
# A version without -dev names a release: its CHANGELOG.md section must be dated. --release
# also refuses a version with -dev, and a checkout whose files differ from its commit.
cmake -DVERSION="$version" -DCHANGELOG=CHANGELOG.md -DRELEASE="$release" -P cmake/project_version.cmake ||
    { echo "make-dist: $version cannot be packed as a release" >&2; exit 1; }
if [ "$release" = true ] && [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null || echo unknown)" ]; then
    echo "make-dist: --release needs a git checkout without changes; this one has some (git status)" >&2
    exit 1
fi
if [[ $version == *-dev ]]; then
    zip_name=boxReduce-$version${commit:+-$commit}-win32.zip
else
    zip_name=boxReduce-$version-win32.zip
fi
# A run that fails leaves no zip or sums of an earlier run behind to be taken for its own.
rm -f "dist/$zip_name" dist/SHA256SUMS
cmake --build "$build" -j "$(nproc)" --target boxReduce
dll=$build/boxReduce.dll

if ! check=$(bash scripts/win32-env.sh check-dll "$dll" --name boxReduce.dll --version "$version" \
        --same V2Link,_V2Link@4 --same V2Unlink,_V2Unlink@0 \
        V2Link=1 V2Unlink=2 _V2Link@4=3 _V2Unlink@0=4); then
    echo "$check" >&2
    echo "make-dist: $dll failed the check of its exports, imports and version $version" >&2
    exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        { echo "make-dist: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
fi
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "make-dist: warning: the checkout has changes not committed; this zip is not the commit's" >&2
fi
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || { echo "make-dist: SOURCE_DATE_EPOCH is not a number of seconds" >&2; exit 1; }

staging=$build/dist
rm -rf "$staging"
mkdir -p "$staging"
# The documents in a folder named after the plug-in, beside the DLL: a plug-in folder holds
# many plug-ins, and a README.md or LICENSE at the root would overwrite another's.
docs=boxReduce
entries=(boxReduce.dll "$docs/README.md" "$docs/CHANGELOG.md" "$docs/LICENSE")
mkdir -p "$staging/$docs"
cp "$dll" "$staging/boxReduce.dll"
cp docs/scripting.md "$staging/$docs/README.md"
cp CHANGELOG.md LICENSE "$staging/$docs/"
# A link the zip cannot follow (anything but a web address, an anchor or a file beside it) must not ship.
if broken=$(cat "$staging/$docs/README.md" "$staging/$docs/CHANGELOG.md" | grep -oE '\]\([^)]+\)' |
        grep -vE '^\]\((https?://|#|README\.md|CHANGELOG\.md|LICENSE)'); then
    echo "make-dist: the zip's README.md or CHANGELOG.md would link to files it does not hold:" >&2
    echo "$broken" >&2
    exit 1
fi
# Zip stores local times: UTC here, so that the entries' times do not depend on the machine.
export TZ=UTC
for entry in "${entries[@]}"; do
    chmod 0644 "$staging/$entry"
    touch -d "@$SOURCE_DATE_EPOCH" "$staging/$entry"
done

mkdir -p dist
# -X: no extra fields (Unix owners, extended times); -D: no folder entries. A new archive
# each time: zip would add to an old one.
rm -f "$build/$zip_name"
(cd "$staging" && zip -q -X -D "../$zip_name" "${entries[@]}")
mv "$build/$zip_name" "dist/$zip_name"
cp -p "$staging/boxReduce.dll" dist/boxReduce.dll
(cd dist && sha256sum "$zip_name" boxReduce.dll) > dist/SHA256SUMS
zip -sf "dist/$zip_name" | sed '$d'
cat dist/SHA256SUMS
echo "dist/$zip_name"
