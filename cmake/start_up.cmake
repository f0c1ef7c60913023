# Start-up cost of the programs a user runs.
#
# Most of an empty program's start went to the dynamic loader binding
# libstdc++.so's own symbols (some 4,300 symbol relocations, about 1.6
# million instructions, before main), and the rest largely to page faults:
# every page a process touches first costs one, and on this kind of machine
# a fault costs as much as 10,000 instructions. With RUK_STATIC_RUNTIME:
#  - rukrun and the platform layer carry the parts of the C++ runtime they
#    use;
#  - rukrun links the platform layer's objects itself and exports their
#    names (platform/dynamic_exports.list), so it maps no libruk_platform.so
#    of its own, and rukrun and its plug-ins share one set of queues, timers
#    and event sources as before. The other programs and the tests link the
#    shared library;
#  - a plug-in does not name libruk_platform.so as needed (it links only
#    the interface target ruk_platform_names, in every build): its platform
#    names stay undefined and bind, when the platform layer opens it with
#    RTLD_NOW, to the definitions the loading program already has in its
#    global scope, rukrun's own or the shared library's. When a plug-in
#    named the library, rukrun's first LoadModule mapped and relocated that
#    second, unused copy: about 90,000 instructions, some 10 page faults
#    and 0.2 to 0.3 ms of a program that loads Assoc and String. A program
#    that carries no platform layer cannot open a plug-in: dlopen fails at
#    once ("X.rkp: undefined symbol: _ZN3ruk8platform...", a test checks
#    it), not later in a call;
#  - what stays dynamic in rukrun is the C library.
#
# Why it is safe:
#  - plug-ins and rukrun still share one platform layer and one set of
#    queues and timers, and every allocation crossing between
#    files (a std::string filled by the platform layer, say) comes from and
#    goes back to the one C library malloc;
#  - the runtime copies stay private to their file, so no library binds to
#    another's copy; what crosses the platform interface (std::string, plain
#    structs) has the same layout in every copy of the one compiler's
#    runtime, and no exception crosses it;
#  - our plug-ins carry their own private copy of the parts of the C++
#    runtime they use too (ruk_plugin_static_runtime): mapping and binding
#    libstdc++.so on a program's first LoadModule cost some 3 million
#    instructions, several times an empty program's whole run, and every
#    benchmark that uses a table paid it. A third party's plug-in may still
#    link libstdc++.so; the loader maps it with that plug-in, as any library.
#
# Sanitizer and fuzzer builds keep everything dynamic (their allocator must
# replace malloc, and they want the shared runtime), and so do the tests'
# own programs.
if(RUK_SANITIZE OR RUK_FUZZ)
  set(_ruk_static_default OFF)
else()
  set(_ruk_static_default ON)
endif()
option(RUK_STATIC_RUNTIME "Link the C++ runtime into the shipped programs (faster start)"
       ${_ruk_static_default})

# The platform layer as a usage requirement: the shared library, except for
# a program marked by ruk_static_runtime(), which links its objects itself.
set(RUK_PLATFORM_LIBRARY "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:RUK_STATIC_RUNTIME>>>:ruk_platform>")

# Links `target` (a program or the platform library) with its own private
# copy of the C++ runtime. A
# program exports nothing of it anyway; a shared library lists its exports
# in `export_map`, a linker version script.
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

# Links the platform layer's objects into the program `target` and exports
# their names to the plug-ins it loads.
function(ruk_embed_platform target)
  if(NOT RUK_STATIC_RUNTIME)
    return()
  endif()
  set(_list ${PROJECT_SOURCE_DIR}/platform/dynamic_exports.list)
  target_link_libraries(${target} PRIVATE ruk_platform_objects dl pthread)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${_list})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_list})
endfunction()

# Gives every plug-in that links `support` (an interface library) a private
# copy of the C++ runtime; its names stay local through the plug-ins' export
# map, so no plug-in binds to another's copy.
function(ruk_plugin_static_runtime support)
  if(RUK_STATIC_RUNTIME)
    target_link_options(${support} INTERFACE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
