# Installs the build into a fresh prefix, then checks the installed package as
# a user meets it:
#   - a C consumer project finds the library with find_package(nqx), builds
#     and runs;
#   - the same C program built with nothing but the flags of pkg-config
#     (nqx.pc, mfnqx.pc) runs;
#   - with the Fortran binding, a Fortran program built with the installed
#     module and fbridge.pc runs, its libraries found through fbridge's own
#     run path;
#   - every function the installed headers declare is exported by an installed
#     library, unless not_yet_built.txt names it, and nothing it names is.
# Arguments: BUILD_DIR, SOURCE_DIR (of the consumer), WORK, C_COMPILER, NM,
# NOT_YET_BUILT (the list file).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE pc_files ${prefix}/*/nqx.pc)
list(LENGTH pc_files n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one installed nqx.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)

# 1. find_package(nqx).
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK}/build)
run(${WORK}/build/consumer ${WORK}/out.nqx)

# 2. pkg-config alone (from the installed, possibly moved, tree).
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags nqx mfnqx)
separate_arguments(cflags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --libs nqx mfnqx)
separate_arguments(libs UNIX_COMMAND "${run_output}")
run(${C_COMPILER} ${cflags} ${SOURCE_DIR}/main.c -o ${WORK}/consumer_pc ${libs})
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/consumer_pc ${WORK}/out_pc.nqx)

# 3. The Fortran binding, when it was built: the installed module compiled
# with a program, linked through fbridge.pc; only the program's run path
# names the library folder, so fbridge must find the stubs and the libraries
# under them through its own ($ORIGIN).
find_program(GFORTRAN gfortran)
if(EXISTS ${pc_dir}/fbridge.pc AND GFORTRAN)
  run(${PKG_CONFIG} --variable=fmodule fbridge)
  string(STRIP "${run_output}" fmodule)
  run(${PKG_CONFIG} --libs fbridge)
  separate_arguments(flibs UNIX_COMMAND "${run_output}")
  file(MAKE_DIRECTORY ${WORK}/fortran)
  execute_process(COMMAND ${GFORTRAN} ${fmodule} ${SOURCE_DIR}/fortran.f90 -o ${WORK}/fortran/consumer
                          ${flibs} -Wl,-rpath,${libdir}
                  WORKING_DIRECTORY ${WORK}/fortran RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the Fortran consumer does not build: ${err}")
  endif()
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK}/fortran/consumer ${WORK}/out_f.nqx)
endif()

# 4. The contract against the exports.  A declaration is every NQX_API (or
# MFNQX_API, ...) function of the installed headers.
file(GLOB headers ${prefix}/include/nqx/*.h)
set(declared "")
foreach(h ${headers})
  file(READ ${h} text)
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "${text}")  # preprocessor lines
  string(REGEX MATCHALL "[A-Z]+_API[ \t\r\n][^;(]*\\(" decls "${text}")
  foreach(d ${decls})
    string(REGEX REPLACE ".*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\($" "\\1" name "${d}")
    list(APPEND declared ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES declared)

file(GLOB libraries ${libdir}/lib*.so ${libdir}/lib*.a)
set(exported "")
foreach(lib ${libraries})
  if(lib MATCHES "\\.so$")
    run(${NM} -D --defined-only ${lib})
  else()
    run(${NM} -g --defined-only ${lib})
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Z] [A-Za-z_][A-Za-z0-9_]*" syms "${run_output}")
  foreach(s ${syms})
    string(REGEX REPLACE ".* " "" s "${s}")
    list(APPEND exported ${s})
  endforeach()
endforeach()

file(STRINGS ${NOT_YET_BUILT} listed REGEX "^[A-Za-z_]")
set(problems "")
foreach(f ${declared})
  list(FIND exported ${f} e)
  list(FIND listed ${f} l)
  if(e EQUAL -1 AND l EQUAL -1)
    string(APPEND problems "  ${f}: declared, not exported, and not listed as not built yet\n")
  elseif(NOT e EQUAL -1 AND NOT l EQUAL -1)
    string(APPEND problems "  ${f}: exported now: remove it from not_yet_built.txt\n")
  endif()
endforeach()
foreach(f ${listed})
  list(FIND declared ${f} d)
  if(d EQUAL -1)
    string(APPEND problems "  ${f}: listed as not built yet, but no installed header declares it\n")
  endif()
endforeach()
list(LENGTH declared n_declared)
list(LENGTH listed n_listed)
if(problems)
  message(FATAL_ERROR "the installed headers and libraries disagree (${NOT_YET_BUILT}):\n${problems}")
endif()
math(EXPR n_built "${n_declared} - ${n_listed}")
message(STATUS "installed package found, linked and run (CMake and pkg-config); "
               "${n_built} of ${n_declared} declared functions exported, ${n_listed} not built yet")
