# Fuzzes FUZZER for a bounded time over a fresh copy of SEEDS in WORK, so that the inputs it finds
# and any crashing input stay in the build tree. Fails when the fuzzer finds a crash.
# KIVO_FUZZ_SECONDS in the environment sets the time (12 s by default).
set(seconds 12)
if(DEFINED ENV{KIVO_FUZZ_SECONDS})
  set(seconds $ENV{KIVO_FUZZ_SECONDS})
endif()
file(REMOVE_RECURSE ${WORK})
file(COPY ${SEEDS}/ DESTINATION ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); its crashing input is in ${WORK}")
endif()
