#!/usr/bin/env bash
# round_trip.sh WRITER READER ELEMLIST WORKDIR: a Fortran program writes a
# chunked REAL array through fbridge; a C reader and elemlist -s judge it.
set -euo pipefail
writer=$1 reader=$2 elemlist=$3 work=$4
rm -rf "$work"; mkdir -p "$work"
file=$work/array.nqx
"$writer" "$file"
"$reader" "$file"
listing=$("$elemlist" -s "$file")
echo "$listing" | grep -qi 'chunked' || { echo "$listing"; echo "elemlist -s shows no chunked element" >&2; exit 1; }
echo "Fortran round trip: written through fbridge, read back from C, chunked as elemlist shows"
