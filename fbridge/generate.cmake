# Generates everything fbridge is made of from entries.table:
#   fbridge.map        version script of fbridge (node FBRIDGE_1)
#   mfnqx_fcstub.map   version script of the stubs (node MFNQX_FCSTUB_1)
#   fbridge.def        export list with ordinals (alphabetical, from 1)
#   fbridge_entries.S  the SC forwarders and the pass-through SF aliases
#   fbridge_wrappers.c the bridging SF wrappers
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
string(APPEND map "  local:\n    *;\n};\n")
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

set(c "/* Generated from entries.table: the bridging SF wrappers of fbridge. */\n")
string(APPEND c "#include <stddef.h>\n#include <stdint.h>\n\n")
string(APPEND c "#define FBRIDGE_EXPORT __attribute__((visibility(\"default\")))\n")
string(APPEND c "#define FBRIDGE_LOCAL __attribute__((visibility(\"hidden\")))\n\n")

foreach(line IN LISTS entries)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 sf)
  list(GET fields 1 sc)
  list(GET fields 2 kind)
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
