#!/usr/bin/env bash
# Checks the built fbridge: check_binary.sh LIBRARY COMMITTED_DEF GENERATED_DEF
set -euo pipefail
lib=$1 committed=$2 generated=$3
fail() { echo "fbridge binary check: $*" >&2; exit 1; }

# The committed export list is the generated one.
diff -u "$committed" "$generated" || fail "fbridge.def differs from the one generated from entries.table"

# Exactly the 68 names of the list, all functions, all under FBRIDGE_1.
want=$(awk '$2 ~ /^@[0-9]+$/ {print $1}' "$committed" | LC_ALL=C sort)
[ "$(echo "$want" | wc -l)" -eq 68 ] || fail "the export list does not have 68 names"
got=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@@FBRIDGE_1$//' | LC_ALL=C sort)
[ "$want" = "$got" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "exports differ from the export list"; }
nm -D --defined-only "$lib" | awk '$2 != "A" && $2 != "T" {bad=1} END {exit bad}' || fail "an export is not a function"
nm -D --defined-only "$lib" | awk '$2 != "A" && $3 !~ /@@FBRIDGE_1$/ {bad=1} END {exit bad}' || fail "an export is not under FBRIDGE_1"

# Ordinals: alphabetical in the C locale, from 1.
awk '$2 ~ /^@[0-9]+$/ {print $1, substr($2, 2)}' "$committed" > /tmp/fbridge_ord.$$
LC_ALL=C sort -k1,1 /tmp/fbridge_ord.$$ | awk '{ if ($2 != NR) bad=1 } END {exit bad}' || { rm -f /tmp/fbridge_ord.$$; fail "ordinals are not alphabetical"; }
rm -f /tmp/fbridge_ord.$$

# The stubs are reached through their own version node.
symbols=$(nm -D "$lib")
dynamic=$(readelf -d "$lib")
[ "$(echo "$symbols" | grep -c ' U SC[A-Z0-9_]*@MFNQX_FCSTUB_1$')" -eq 34 ] || fail "forwarders do not all name MFNQX_FCSTUB_1"
echo "$dynamic" | grep -q 'NEEDED.*libmfnqx_fcstub' || fail "mfnqx_fcstub is not a load-time dependency"
echo "$dynamic" | grep -q 'RUNPATH.*\$ORIGIN' || fail "no \$ORIGIN run path"

# No state and no lifecycle work.
if echo "$dynamic" | grep -E '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY)(SZ)?\)'; then fail "initialisers or finalisers"; fi
if size -A "$lib" | awk '{print $1}' | grep -E '^\.(data|bss|tdata|tbss)'; then fail "data or bss sections"; fi
stack=$(readelf -lW "$lib" | grep GNU_STACK)
case "$stack" in *RWE*|"") fail "executable stack or no stack note";; esac

# Pass-through entry points are aliases of their forwarders; forwarders are a single jump.
addr() { nm -D --defined-only "$lib" | awk -v n="$1@@FBRIDGE_1" '$3 == n {print $1}'; }
for pair in SFGICHNK:SCGICHNK SFRCCHNK:SCRCCHNK SFRCHNK:SCRCHNK SFSCCHNK:SCSCCHNK SFSCHNK:SCSCHNK \
            SFWCCHNK:SCWCCHNK SFWCHNK:SCWCHNK SFSCOMPRESS:SCSCOMPRESS SFGCOMPRESS:SCGCOMPRESS \
            SFCHEMPTY:SCCHEMPTY SFGETNAMELEN:SCGETNAMELEN SFIDTYPE:SCIDTYPE SFGMAXOPENF:SCGMAXOPENF \
            SFGNUMOPENF:SCGNUMOPENF SFRMAXOPENF:SCRMAXOPENF; do
  sf=${pair%%:*} sc=${pair##*:}
  [ -n "$(addr "$sf")" ] && [ "$(addr "$sf")" = "$(addr "$sc")" ] || fail "$sf is not an alias of $sc"
done
disassembly=$(objdump -d --no-show-raw-insn "$lib")
for sc in $(echo "$want" | grep '^SC'); do
  first=$(echo "$disassembly" | awk -v n="<$sc>:" '$2 == n {getline; print $2; exit}')
  case "$first" in jmp|b) ;; *) fail "$sc does not begin with a jump ($first)";; esac
done
echo "fbridge binary: 68 exports, ordinals, forwarders and lifecycle as they should be"
