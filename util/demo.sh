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

step "setforge: a vdata of X=f,Y=2s records from text, a vgroup, and a link"
printf '1.5 2 3\n2.5 4 5\n-0.25 6 7\n' | "$bin/setforge" vsets.nqx xy "X=f,Y=2s"
"$bin/setforge" vsets.nqx grid
"$bin/setforge" vsets.nqx -l 3 2
if [ -x "$bin/elemlist" ]; then "$bin/elemlist" -g vsets.nqx; fi

printf '\ndemo finished in %s\n' "$work"
