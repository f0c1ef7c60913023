# Builds the VS Code extension with vsce and checks what the package holds.
#   cmake -DEXTENSION_DIR=... -DOUT=.../ruk-language.vsix -P package_vsix.cmake
file(REMOVE ${OUT})
execute_process(
  COMMAND ${EXTENSION_DIR}/node_modules/.bin/vsce package --allow-missing-repository --skip-license --out ${OUT}
  WORKING_DIRECTORY ${EXTENSION_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${OUT})
  message(FATAL_ERROR "vsce package failed (${result})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${OUT} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
foreach(member extension/package.json extension/language-configuration.json
               extension/syntaxes/ruk.tmLanguage.json extension/syntaxes/ruk-project.tmLanguage.json)
  string(FIND "${listing}" "${member}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${member} is missing from the package:\n${listing}")
  endif()
endforeach()
foreach(member node_modules test/)
  string(FIND "${listing}" "extension/${member}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "extension/${member} must not be in the package")
  endif()
endforeach()
