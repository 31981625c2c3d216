#!/usr/bin/env bash
# make-dist.sh - build the shipped boxReduce.dll and pack dist/boxReduce-<version>-win32.zip.
# The zip holds the DLL, README.md and LICENSE, flat, ready to unpack into a host's plug-in
# folder. Its README leaves out the pictures, which stay in the source tree: each becomes
# its caption. The version is the one in the top-level CMakeLists.txt's project() call.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

version=$(sed -n 's/^project(boxReduce[[:space:]]\{1,\}VERSION[[:space:]]\{1,\}\([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-dist: no project version in CMakeLists.txt" >&2; exit 1; }

# Its own build tree, without the tests: the win32 preset's flags, only the DLL.
build=build/dist-win32
cmake --preset win32 -B "$build" -DBOXREDUCE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target boxReduce
dll=$build/boxReduce.dll

# Never pack a DLL whose entry points or imports a host would not accept.
if ! check=$(bash scripts/win32-env.sh check-dll "$dll" --name boxReduce.dll \
        --same V2Link,_V2Link@4 --same V2Unlink,_V2Unlink@0 \
        V2Link=1 V2Unlink=2 _V2Link@4=3 _V2Unlink@0=4); then
    echo "$check" >&2
    echo "make-dist: $dll failed the export and import check" >&2
    exit 1
fi

mkdir -p dist
staging=$build/dist
rm -rf "$staging"
mkdir -p "$staging"
sed -E 's/!\[([^]]*)\]\([^)]*\)/*\1 (picture not included)*/g' README.md > "$staging/README.md"
# A link the zip cannot follow (anything but a web address or an anchor) must not ship.
if broken=$(grep -oE '\]\([^)]+\)' "$staging/README.md" | grep -vE '^\]\((https?://|#)'); then
    echo "make-dist: the zip's README.md would link to files it does not hold:" >&2
    echo "$broken" >&2
    exit 1
fi

zip_path=dist/boxReduce-$version-win32.zip
rm -f "$zip_path"
# -X: no extra Unix attributes, so the archive carries only what a Windows user needs.
zip -q -j -X "$zip_path" "$dll" "$staging/README.md" LICENSE
zip -sf "$zip_path" | sed '$d'
echo "$zip_path"
