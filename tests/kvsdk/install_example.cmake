# Installs the SDK from the build into a fresh prefix, compiles the README's
# example with the README's compile line (the only difference from a fresh
# machine: PKG_CONFIG_PATH names the prefix). Running it needs a drive, which
# the export's test gives the example built in the tree.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component kvsdk
    RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ended with ${rc}")
endif()
file(GLOB_RECURSE pcdir LIST_DIRECTORIES false ${prefix}/*/qlm_kvsdk.pc)
if(NOT pcdir)
  message(FATAL_ERROR "no qlm_kvsdk.pc installed under ${prefix}")
endif()
get_filename_component(pcdir ${pcdir} DIRECTORY)

file(READ ${README} readme)
string(REGEX MATCH "\n(cc [^\n]*)\n" line "${readme}")
if(NOT line)
  message(FATAL_ERROR "the README has no compile line (a line starting with \"cc \")")
endif()
set(line "${CMAKE_MATCH_1}")
message(STATUS "compile line: ${line}")
configure_file(${EXAMPLE} ${WORK}/example.c COPYONLY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} sh -c "${line}"
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's compile line ended with ${rc}")
endif()

if(NOT EXISTS ${WORK}/example)
  message(FATAL_ERROR "the README's compile line made no program")
endif()
file(REMOVE_RECURSE ${WORK})
