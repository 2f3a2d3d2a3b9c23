#!/usr/bin/env bash
# hidden_length_convention.sh GFORTRAN WORKDIR: checks, from gfortran's own
# tree dump, the convention fbridge is written for: visible arguments by
# reference, then one hidden length per character argument, by value, as a
# 64-bit integer, after all visible arguments.
set -euo pipefail
fc=$1 work=$2
rm -rf "$work"; mkdir -p "$work"; cd "$work"
cat > caller.f90 <<'F90'
subroutine caller(id, name, label)
  integer :: id
  character(len=*) :: name, label
  integer, external :: sfsdmname
  id = sfsdmname(id, name, label, id)
end subroutine
F90
"$fc" -c -fdump-tree-original caller.f90 -o caller.o
dump=$(cat caller.f90.*original)
echo "$dump" | grep -q 'integer(kind=8) _name, integer(kind=8) _label' \
  || { echo "$dump"; echo "hidden lengths are not 64-bit values after the visible arguments" >&2; exit 1; }
echo "$dump" | grep -Eq 'sfsdmname \(\(integer\(kind=4\) \*\) id, name, label, \(integer\(kind=4\) \*\) id, _name, _label\)' \
  || { echo "$dump"; echo "the call does not pass addresses, then the lengths by value" >&2; exit 1; }
echo "gfortran: visible arguments by reference, hidden lengths as 64-bit values after them"
