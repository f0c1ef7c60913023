# The compiler fuzz target (included from tests/fuzz/CMakeLists.txt, so the
# corpus and the replayer are found as for the other targets).
ruk_add_fuzz_target(compiler compiler/fuzz_compiler.cpp)
foreach(_t ${RUK_FUZZ_TARGETS})
  target_link_libraries(${_t} PRIVATE ruk_host)
endforeach()
# The corpus replays in a few seconds; a diagnostic cost that grows with the
# square of a line's length (regress-line-of-errors) would take minutes.
set_tests_properties(fuzz_replay_compiler PROPERTIES TIMEOUT 120)
