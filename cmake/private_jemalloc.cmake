# Makes the private jemalloc that rukrun links (cmake/start_up.cmake) from
# Debian's PIC archive: run as `cmake -DIN=... -DOUT=... -DAR=... -DOBJCOPY=...
# -DNM=... -P private_jemalloc.cmake`.
#
#  - The C allocation names (malloc, free, ...) are renamed, and the member
#    that defines operator new and delete is left out, so the process keeps
#    the C library's allocator; the machine reaches jemalloc only through
#    mallocx, dallocx and mallctl on its own arena.
#  - The constructor that sets jemalloc up when the program is loaded is
#    dropped: it sets itself up on its first call instead (every entry point
#    checks), so a run that never asks for low memory never pays for it.
foreach(_var IN ITEMS IN OUT AR OBJCOPY NM)
  if(NOT ${_var})
    message(FATAL_ERROR "private_jemalloc.cmake: ${_var} is not set")
  endif()
endforeach()

get_filename_component(_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
set(_names malloc free calloc realloc aligned_alloc memalign posix_memalign valloc malloc_usable_size)
set(_map "")
foreach(_name IN LISTS _names)
  string(APPEND _map "${_name} ruk_jemalloc_${_name}\n")
endforeach()
file(WRITE ${_dir}/renamed-symbols.txt "${_map}")

file(COPY_FILE ${IN} ${OUT}.tmp)
execute_process(COMMAND ${AR} t ${OUT}.tmp OUTPUT_VARIABLE _members COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _members "${_members}")
foreach(_member IN LISTS _members)
  if(_member MATCHES "jemalloc_cpp")
    execute_process(COMMAND ${AR} d ${OUT}.tmp ${_member} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${_dir}/renamed-symbols.txt --remove-section=.init_array
                        ${OUT}.tmp COMMAND_ERROR_IS_FATAL ANY)

# What is left must define none of the C library's or C++'s allocation names.
execute_process(COMMAND ${NM} -g --defined-only ${OUT}.tmp OUTPUT_VARIABLE _defined ERROR_QUIET
                COMMAND_ERROR_IS_FATAL ANY)
foreach(_name IN LISTS _names ITEMS _Znwm _ZdlPv)
  if(_defined MATCHES "[ \t]${_name}\n")
    message(FATAL_ERROR "private_jemalloc.cmake: ${OUT} still defines ${_name}")
  endif()
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
