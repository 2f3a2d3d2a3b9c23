# Generates everything fbridge is made of from entries.table:
#   fbridge.map        version script of fbridge (node FBRIDGE_1)
#   mfnqx_fcstub.map   version script of the stubs (node MFNQX_FCSTUB_1)
#   fbridge.def        export list with ordinals (alphabetical, from 1)
#   fbridge_entries.S  the SC forwarders and the pass-through SF aliases
#   fbridge_wrappers.c the bridging SF wrappers
#   fbridge_api.f90    the Fortran module: interfaces with explicit lengths,
#                      wrapped by procedures that take CHARACTER(*)
# Run as: cmake -DTABLE=... -DOUT_DIR=... -P generate.cmake
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${TABLE}" lines)
set(sf_names "")
set(sc_names "")
set(entries "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(FIND "${line}" "|" bar)
  if(bar EQUAL -1)
    message(FATAL_ERROR "entries.table: no argument types in: ${line}")
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 sf)
  list(GET fields 1 sc)
  list(APPEND sf_names ${sf})
  list(APPEND sc_names ${sc})
  list(APPEND entries "${line}")
endforeach()
list(LENGTH sf_names n)
if(NOT n EQUAL 34)
  message(FATAL_ERROR "entries.table: ${n} entry points, 34 expected")
endif()

set(all_names ${sc_names} ${sf_names})
list(SORT all_names)
list(SORT sc_names)

# Version scripts.
set(map "FBRIDGE_1 {\n  global:\n")
foreach(name IN LISTS all_names)
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND map "  local:\n    *;\n};\n")
file(WRITE "${OUT_DIR}/fbridge.map" "${map}")

set(map "MFNQX_FCSTUB_1 {\n  global:\n")
foreach(name IN LISTS sc_names)
  string(APPEND map "    ${name};\n")
endforeach()
# The stubs also export the calls the Fortran module adds (nqxf_*).
string(APPEND map "    nqxf_*;\n  local:\n    *;\n};\n")
file(WRITE "${OUT_DIR}/mfnqx_fcstub.map" "${map}")

# Export list: ordinals in the C locale's order of the names.
set(def "; The exports of fbridge and their ordinals (generated from entries.table).\nLIBRARY fbridge\nEXPORTS\n")
set(ordinal 1)
foreach(name IN LISTS all_names)
  string(APPEND def "    ${name} @${ordinal}\n")
  math(EXPR ordinal "${ordinal} + 1")
endforeach()
file(WRITE "${OUT_DIR}/fbridge.def" "${def}")

# SC forwarders: a single jump to the stub's versioned symbol, so that the
# forwarder cannot bind to itself; pass-through SF entries are aliases of them.
# fbridge_sc_<name> is a hidden alias through which the wrappers call the
# forwarder directly.
set(asm "/* Generated from entries.table: the SC forwarders of fbridge. */\n")
string(APPEND asm "#if !defined(__x86_64__) && !defined(__aarch64__)\n#error \"fbridge forwarders: x86-64 or AArch64 only\"\n#endif\n")
string(APPEND asm "    .text\n")
foreach(name IN LISTS sc_names)
  string(APPEND asm "
    .symver fbridge_stub_${name}, ${name}@MFNQX_FCSTUB_1
    .globl ${name}
    .type ${name}, %function
    .p2align 4
${name}:
#if defined(__x86_64__)
    jmp fbridge_stub_${name}@PLT
#else
    b fbridge_stub_${name}
#endif
    .size ${name}, .-${name}
    .globl fbridge_sc_${name}
    .hidden fbridge_sc_${name}
    .set fbridge_sc_${name}, ${name}
")
endforeach()

# One Fortran interface (explicit hidden lengths, by value) and one module
# procedure (CHARACTER(*) arguments) per entry point.
macro(fortran_entry sf types)
  string(TOLOWER ${sf} lower)
  set(dummies "")
  set(lengths "")
  set(decls "")
  set(proc_decls "")
  set(actuals "")
  set(nlen 0)
  set(i 0)
  foreach(t IN ITEMS ${types})
    math(EXPR i "${i} + 1")
    list(APPEND dummies "a${i}")
    list(APPEND actuals "a${i}")
    if(t STREQUAL "i")
      string(APPEND decls "      integer(c_int32_t) :: a${i}\n")
      string(APPEND proc_decls "    integer(c_int32_t) :: a${i}\n")
    elseif(t STREQUAL "ia")
      string(APPEND decls "      integer(c_int32_t) :: a${i}(*)\n")
      string(APPEND proc_decls "    integer(c_int32_t) :: a${i}(*)\n")
    elseif(t STREQUAL "d")
      string(APPEND decls "      type(*) :: a${i}(*)\n")
      string(APPEND proc_decls "    type(*) :: a${i}(*)\n")
    elseif(t STREQUAL "c")
      math(EXPR nlen "${nlen} + 1")
      string(APPEND decls "      character(kind=c_char) :: a${i}(*)\n")
      string(APPEND proc_decls "    character(len=*) :: a${i}\n")
      list(APPEND lengths "h${nlen}")
      string(APPEND decls "      integer(c_size_t), value :: h${nlen}\n")
      list(APPEND length_actuals_${sf} "len(a${i}, kind=c_size_t)")
    else()
      message(FATAL_ERROR "entries.table: ${sf}: unknown argument type ${t}")
    endif()
  endforeach()
  set(all_dummies ${dummies} ${lengths})
  list(JOIN all_dummies ", " all_dummies)
  list(JOIN dummies ", " proc_dummies)
  set(call_args ${actuals} ${length_actuals_${sf}})
  list(JOIN call_args ", &\n        " call_args)
  string(APPEND f_interfaces "    integer(c_int32_t) function fb_${lower}(${all_dummies}) bind(C, name='${sf}')\n      import :: c_int32_t, c_size_t, c_char\n${decls}    end function\n")
  string(APPEND f_procedures "  integer(c_int32_t) function ${lower}(${proc_dummies})\n${proc_decls}    ${lower} = fb_${lower}(${call_args})\n  end function\n\n")
  list(APPEND f_public ${lower})
endmacro()

set(c "/* Generated from entries.table: the bridging SF wrappers of fbridge. */\n")
string(APPEND c "#include <stddef.h>\n#include <stdint.h>\n\n")
string(APPEND c "#define FBRIDGE_EXPORT __attribute__((visibility(\"default\")))\n")
string(APPEND c "#define FBRIDGE_LOCAL __attribute__((visibility(\"hidden\")))\n\n")

set(f_interfaces "")
set(f_procedures "")
set(f_public "")
foreach(line IN LISTS entries)
  string(FIND "${line}" "|" bar)
  string(SUBSTRING "${line}" 0 ${bar} head)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${line}" ${after} -1 ftypes)
  string(STRIP "${head}" head)
  string(STRIP "${ftypes}" ftypes)
  string(REGEX REPLACE "[ \t]+" ";" fields "${head}")
  string(REGEX REPLACE "[ \t]+" ";" ftypes "${ftypes}")
  list(GET fields 0 sf)
  list(GET fields 1 sc)
  list(GET fields 2 kind)
  fortran_entry(${sf} "${ftypes}")
  if(kind STREQUAL "pass")
    string(APPEND asm "
    .globl ${sf}
    .type ${sf}, %function
    .set ${sf}, ${sc}
")
    continue()
  endif()
  list(GET fields 3 s)
  list(SUBLIST fields 4 -1 args)
  set(k ${kind})
  list(LENGTH ftypes nvisible)
  list(FILTER ftypes INCLUDE REGEX "^c$")
  list(LENGTH ftypes nchar)
  if(NOT nvisible EQUAL k OR NOT nchar EQUAL s)
    message(FATAL_ERROR "entries.table: ${sf}: k ${k} s ${s} do not match its argument types")
  endif()
  # The wrapper's own parameters: k addresses, then s lengths.
  set(params "")
  foreach(i RANGE 1 ${k})
    list(APPEND params "void *a${i}")
  endforeach()
  foreach(i RANGE 1 ${s})
    list(APPEND params "size_t h${i}")
  endforeach()
  list(JOIN params ", " params)
  # The stub's parameter types and the arguments passed.
  set(types "")
  set(pass "")
  set(copies "")
  foreach(a IN LISTS args)
    if(a MATCHES "^a[0-9]+$")
      list(APPEND types "void *")
      list(APPEND pass "${a}")
    elseif(a MATCHES "^len([0-9]+)$")
      set(i ${CMAKE_MATCH_1})
      list(APPEND types "int32_t *")
      list(APPEND pass "&len${i}")
      string(APPEND copies "    int32_t len${i} = (int32_t)(uint32_t)h${i};\n")
    elseif(a MATCHES "^h[0-9]+$")
      list(APPEND types "size_t")
      list(APPEND pass "${a}")
    else()
      message(FATAL_ERROR "entries.table: ${sf}: unknown argument ${a}")
    endif()
  endforeach()
  list(JOIN types ", " types)
  list(JOIN pass ", " pass)
  string(APPEND c "FBRIDGE_LOCAL int32_t fbridge_sc_${sc}(${types});\n")
  string(APPEND c "FBRIDGE_EXPORT int32_t ${sf}(${params}) {\n${copies}    return fbridge_sc_${sc}(${pass});\n}\n\n")
endforeach()
string(APPEND asm "\n    .section .note.GNU-stack,\"\",%progbits\n")
file(WRITE "${OUT_DIR}/fbridge_entries.S" "${asm}")
file(WRITE "${OUT_DIR}/fbridge_wrappers.c" "${c}")

# The Fortran module.  Besides the 34 entry points it gives the calls a
# Fortran program needs to end what it started (they are not among the
# exports of fbridge): they are nqxf_* calls of mfnqx_fcstub, under the same
# conventions as the stubs (dimension order reversed, one lock).
list(APPEND f_public sdend sdselect sdendaccess sdwritedata sdreaddata heprint hevalue)
list(JOIN f_public ", &\n    " f_public)
set(f90 "! Generated from entries.table: Fortran interfaces to fbridge.
!
!   use fbridge_api
!   sd = sfstart('data.nqx', 4)
!
! Every function returns the stub's result (-1 on failure; heprint() prints
! the reasons).  Arrays follow Fortran's order: A(i, j, k) of Fortran is
! element [k][j][i] of the same dataset read from C.
module fbridge_api
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_size_t, c_char
  implicit none
  private
  public :: ${f_public}

  interface
${f_interfaces}    integer(c_int32_t) function fb_sdend(id) bind(C, name='nqxf_sdend')
      import :: c_int32_t
      integer(c_int32_t) :: id
    end function
    integer(c_int32_t) function fb_sdselect(id, index) bind(C, name='nqxf_sdselect')
      import :: c_int32_t
      integer(c_int32_t) :: id, index
    end function
    integer(c_int32_t) function fb_sdendaccess(id) bind(C, name='nqxf_sdendaccess')
      import :: c_int32_t
      integer(c_int32_t) :: id
    end function
    integer(c_int32_t) function fb_sdwritedata(id, start, stride, edge, data) bind(C, name='nqxf_sdwritedata')
      import :: c_int32_t
      integer(c_int32_t) :: id, start(*), stride(*), edge(*)
      type(*) :: data(*)
    end function
    integer(c_int32_t) function fb_sdreaddata(id, start, stride, edge, data) bind(C, name='nqxf_sdreaddata')
      import :: c_int32_t
      integer(c_int32_t) :: id, start(*), stride(*), edge(*)
      type(*) :: data(*)
    end function
    subroutine fb_heprint() bind(C, name='nqxf_heprint')
    end subroutine
    integer(c_int32_t) function fb_hevalue(level) bind(C, name='nqxf_hevalue')
      import :: c_int32_t
      integer(c_int32_t) :: level
    end function
  end interface

contains

${f_procedures}  integer(c_int32_t) function sdend(id)
    integer(c_int32_t) :: id
    sdend = fb_sdend(id)
  end function

  integer(c_int32_t) function sdselect(id, index)
    integer(c_int32_t) :: id, index
    sdselect = fb_sdselect(id, index)
  end function

  integer(c_int32_t) function sdendaccess(id)
    integer(c_int32_t) :: id
    sdendaccess = fb_sdendaccess(id)
  end function

  integer(c_int32_t) function sdwritedata(id, start, stride, edge, data)
    integer(c_int32_t) :: id, start(*), stride(*), edge(*)
    type(*) :: data(*)
    sdwritedata = fb_sdwritedata(id, start, stride, edge, data)
  end function

  integer(c_int32_t) function sdreaddata(id, start, stride, edge, data)
    integer(c_int32_t) :: id, start(*), stride(*), edge(*)
    type(*) :: data(*)
    sdreaddata = fb_sdreaddata(id, start, stride, edge, data)
  end function

  subroutine heprint()
    call fb_heprint()
  end subroutine

  integer(c_int32_t) function hevalue(level)
    integer(c_int32_t) :: level
    hevalue = fb_hevalue(level)
  end function
end module fbridge_api
")
file(WRITE "${OUT_DIR}/fbridge_api.f90" "${f90}")
