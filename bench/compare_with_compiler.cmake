# The generated benchmark programs and the bundled example must be word for
# word what the compiler makes of their sources.
# -DRUKC=... -DSOURCE_DIR=... -DGENERATED=... -DOUT=...
file(MAKE_DIRECTORY ${OUT})
set(_pairs
  "bench/ruk/fib.IN|${GENERATED}/fib.RUK"
  "bench/ruk/loop.IN|${GENERATED}/loop.RUK"
  "bench/ruk/empty.IN|${GENERATED}/empty.RUK"
  "examples/hello/hello.IN|${GENERATED}/hello.RUK"
  "examples/hello/hello.IN|${SOURCE_DIR}/examples/hello/hello.RUK")
set(_failed 0)
foreach(_pair ${_pairs})
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _project)
  list(GET _pair 1 _expected)
  get_filename_component(_name ${_project} NAME_WE)
  execute_process(COMMAND ${RUKC} ${SOURCE_DIR}/${_project} -o ${OUT}/${_name}.RUK RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(SEND_ERROR "rukc failed on ${_project}")
    set(_failed 1)
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${_name}.RUK ${_expected} RESULT_VARIABLE _diff)
  if(_diff EQUAL 0)
    message(STATUS "${_project}: same as ${_expected}")
  else()
    message(SEND_ERROR "${_project}: compiled file differs from ${_expected}")
    set(_failed 1)
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "generated programs and compiler output differ")
endif()
