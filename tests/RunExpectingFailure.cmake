# Runs COMMAND (a ;-list) and passes when it exits non-zero (with
# EXPECT_STATUS: with that status), its error output matches EXPECT and
# (when given) its standard output EXPECT_OUTPUT.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "expected a non-zero exit status, got 0\n${out}")
endif()
if(DEFINED EXPECT_STATUS AND NOT result EQUAL EXPECT_STATUS)
  message(FATAL_ERROR "expected exit status ${EXPECT_STATUS}, got ${result}\n${out}${err}")
endif()
if(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "error output does not match '${EXPECT}':\n${err}")
endif()
if(DEFINED EXPECT_OUTPUT AND NOT out MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "output does not match '${EXPECT_OUTPUT}':\n${out}")
endif()
