#!/usr/bin/env bash
# rename_symbols.sh - copy a static library with every global symbol it defines renamed PREFIX<name>.
#
#   rename_symbols.sh NM OBJCOPY PREFIX IN.a OUT.a
#
# References to those symbols inside the library are renamed with them; references to
# anything else (the C and C++ runtimes) are left alone.
set -euo pipefail
nm=$1 objcopy=$2 prefix=$3 in=$4 out=$5
map=$out.symbols
"$nm" -P --defined-only --extern-only "$in" |
    awk -v prefix="$prefix" 'NF >= 2 && $1 !~ /:$/ { print $1 " " prefix $1 }' | sort -u >"$map"
"$objcopy" --redefine-syms="$map" "$in" "$out"
