#!/usr/bin/env bash
# End-to-end demo: makes its own sample data and runs each program on it,
# saying what each step did.  Usage: demo.sh BIN_DIR WORK_DIR
set -euo pipefail
bin=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"

step() { printf '\n== %s\n' "$*"; }

step "nqxdemo: write sample.nqx through the library, list it and read it back"
"$bin/nqxdemo" sample.nqx

step "elemlist: list sample.nqx by tag, then again with the storage of its special elements"
"$bin/elemlist" sample.nqx
"$bin/elemlist" -s sample.nqx

step "jpegimport: store two JPEG files whole in photos.nqx (a new file)"
"$bin/jpegsample" photo.jpg 64 48
"$bin/jpegsample" wide.jpg 160 40
"$bin/jpegimport" photo.jpg photos.nqx
"$bin/jpegimport" wide.jpg photos.nqx
echo "photos.nqx: $(wc -c < photos.nqx) bytes"

step "jpegexport: write each stored image back out as out.<ref>.jpg"
"$bin/jpegexport" photos.nqx 'out.#.jpg'
for f in out.*.jpg; do echo "$f: $(wc -c < "$f") bytes"; done
cmp photo.jpg out.2.jpg && cmp wide.jpg out.3.jpg && echo "both images came back byte for byte"

step "compactor: rewrite sample.nqx compactly, coalescing its linked blocks and bringing its external data in"
"$bin/compactor" sample.nqx compact.nqx
printf 'sample.nqx: %s bytes; compact.nqx: %s bytes\n' "$(wc -c < sample.nqx)" "$(wc -c < compact.nqx)"
step "compactor -b -x: the same, keeping linked blocks and external elements as they are"
"$bin/compactor" -b -x sample.nqx kept.nqx
printf 'kept.nqx: %s bytes\n' "$(wc -c < kept.nqx)"

step "setforge: a vdata of X=f,Y=2s records from text, a vgroup, and a link"
printf '1.5 2 3\n2.5 4 5\n-0.25 6 7\n' | "$bin/setforge" vsets.nqx xy "X=f,Y=2s"
"$bin/setforge" vsets.nqx grid
"$bin/setforge" vsets.nqx -l 3 2
"$bin/elemlist" -g vsets.nqx

printf '\ndemo finished in %s\n' "$work"
