# Start-up cost of the programs a user runs.
#
# Most of the time an empty program took to start went to the dynamic
# loader binding libstdc++.so's own symbols (some 4,300 symbol relocations,
# about 1.6 million instructions, before main). With RUK_STATIC_RUNTIME the
# shipped programs and the platform layer carry the parts of the C++ runtime
# they use, and rukrun carries jemalloc too (the Debian library depends on
# libstdc++.so for its operator new). What stays dynamic is the C library,
# libm and libruk_platform.so, whose table lists only ruk::platform's names.
#
# Why it is safe:
#  - plug-ins and the platform layer still share one platform library, one
#    heap and one set of queues and timers: rukrun exports jemalloc's
#    malloc and free (they replace the C library's, as the shared jemalloc
#    did), and every operator new in the process ends in that malloc;
#  - the runtime copies stay private to their file (--exclude-libs), so no
#    library binds to another's copy; what crosses the platform interface
#    (std::string, plain structs) has the same layout in every copy of the
#    one compiler's runtime, and no exception crosses it;
#  - plug-ins (ours and third parties') keep linking libstdc++.so: it is
#    loaded with the first plug-in that needs it, as any library would be.
#
# Sanitizer and fuzzer builds keep everything dynamic (their allocator must
# replace malloc, and they want the shared runtime).
if(RUK_SANITIZE OR RUK_FUZZ)
  set(_ruk_static_default OFF)
else()
  set(_ruk_static_default ON)
endif()
option(RUK_STATIC_RUNTIME "Link the C++ runtime and jemalloc into the shipped programs (faster start)"
       ${_ruk_static_default})

find_library(RUK_JEMALLOC jemalloc REQUIRED)
find_library(RUK_JEMALLOC_PIC NAMES libjemalloc_pic.a)
if(RUK_STATIC_RUNTIME AND NOT RUK_JEMALLOC_PIC)
  message(STATUS "No libjemalloc_pic.a (Debian package libjemalloc-dev): the programs link jemalloc "
                 "and the C++ runtime dynamically")
  set(RUK_STATIC_RUNTIME OFF)
endif()

# The allocator as a usage requirement: the static archive for a target
# marked by ruk_static_runtime(), the shared library for every other one
# (tests, benchmarks, tools that link the machine).
set(RUK_MALLOC_LIBRARY
    "$<IF:$<BOOL:$<TARGET_PROPERTY:RUK_STATIC_RUNTIME>>,${RUK_JEMALLOC_PIC},${RUK_JEMALLOC}>")

# Links `target` (a program or the platform library) with its own private
# copy of the C++ runtime. A program exports nothing of it anyway (a program
# exports only what the shared libraries it links define or use: here
# jemalloc's malloc family, which must replace the C library's); a shared
# library lists its exports in `export_map`, a linker version script.
function(ruk_static_runtime target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "EXPORT_MAP" "")
  if(NOT RUK_STATIC_RUNTIME)
    return()
  endif()
  set_target_properties(${target} PROPERTIES RUK_STATIC_RUNTIME ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(_arg_EXPORT_MAP)
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${_arg_EXPORT_MAP})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_arg_EXPORT_MAP})
  endif()
endfunction()
