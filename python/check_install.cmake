# Installs the build into PREFIX and imports the package from there alone:
# the module, its libraries (through the run path) and the xarray entry point.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(script [=[
import sys, importlib.metadata as md
import nqx
assert nqx.__file__.startswith(sys.argv[-1]), nqx.__file__
names = [e.name for e in md.entry_points(group="xarray.backends")]
assert "nqx" in names, names
print("installed nqx imports from", nqx.__file__)
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH PYTHONPATH=${PREFIX}/${SITE}
                        ${PYTHON} -I -c "import sys; sys.path.insert(0, '${PREFIX}/${SITE}'); exec(sys.argv[1])" "${script}" ${PREFIX}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed package does not import")
endif()
