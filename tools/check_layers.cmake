# Fails when a file includes a layer above its own. Run as a build step
# (target ruk_layer_check) and as a test:
#
#   cmake -DSOURCE_DIR=<project> -P tools/check_layers.cmake
#
# The layers, lowest first (docs/design.md, "Layers"):
#   platform/                 nothing of the project
#   plugins/                  the contract header, plugins/common, platform
#   vm/                       platform and the contract header
#   compiler/, disasm/        only the header-only parts of vm/: the
#                             instruction table and the compiled-file format
#   host/                     everything below it
# A rule names the directory and the include prefixes it may not use.
cmake_minimum_required(VERSION 3.25)

set(_rules
  "platform|vm/,compiler/,host/,disasm/,plugins/"
  "plugins|vm/,compiler/,host/,disasm/"
  "vm|compiler/,host/,disasm/"
  "compiler|host/,disasm/,vm/"
  "disasm|host/,compiler/,vm/")
# The headers of vm/ that the compiler and rukdisa may include.
set(_vm_headers_for_tools "vm/opcodes.h" "vm/format.h")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()

set(_faults "")
foreach(_rule ${_rules})
  string(REPLACE "|" ";" _parts "${_rule}")
  string(REPLACE "," ";" _parts "${_parts}")
  list(GET _parts 0 _dir)
  list(SUBLIST _parts 1 -1 _forbidden)
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_dir}/*.h" "${SOURCE_DIR}/${_dir}/*.cpp" "${SOURCE_DIR}/${_dir}/*.c")
  foreach(_file ${_files})
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line ${_includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _header "${_line}")
      foreach(_prefix ${_forbidden})
        string(FIND "${_header}" "${_prefix}" _at)
        if(NOT _at EQUAL 0)
          continue()
        endif()
        if(_prefix STREQUAL "vm/" AND NOT _dir STREQUAL "platform" AND NOT _dir STREQUAL "plugins"
           AND _header IN_LIST _vm_headers_for_tools)
          continue()
        endif()
        file(RELATIVE_PATH _shown "${SOURCE_DIR}" "${_file}")
        list(APPEND _faults "${_shown} includes \"${_header}\", which ${_dir}/ may not include")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Layer check failed:\n  ${_text}")
endif()
