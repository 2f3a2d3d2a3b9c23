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

printf '\ndemo finished in %s\n' "$work"
