# s3replay script BOARD, then asm and run --fail-on-error of what it wrote:
# the generated script must assemble and replay without an entry error.
execute_process(COMMAND ${S3REPLAY} script ${BOARD} -o ${OUTPUT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "script failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${S3REPLAY} asm ${OUTPUT} -q -o ${OUTPUT}.hex RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "asm failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${S3REPLAY} run ${BOARD} ${OUTPUT} --fail-on-error --check
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "run failed (${rc}): ${out}${err}")
endif()
if(NOT out MATCHES "check: [0-9]+ links")
  message(FATAL_ERROR "run --check printed no verdicts: ${out}")
endif()
