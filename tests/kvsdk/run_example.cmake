# Runs the SDK's example program against a fresh key-value store.
file(REMOVE_RECURSE ${STORE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env QLM_KVSVC_DIR=${STORE} ${PROG} RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${STORE})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example program ended with ${rc}")
endif()
