# make install / make package: the file-system layout of an installed RUK.
#
#   PREFIX/lib/ruk/rukrun, rukc, rukdisa, rukbank   the programs
#   PREFIX/lib/ruk/libruk_platform.so       the platform layer they share
#   PREFIX/lib/ruk/libruk_download.so       the download library of the download plug-ins
#   PREFIX/lib/ruk/PlugIn/*.rkp             the standard plug-ins
#   PREFIX/lib/ruk/PlugIn/GM.mpf            the default instrument bank (when made)
#   PREFIX/bin/rukrun, rukc, rukdisa, rukbank   links to ../lib/ruk/...
#   PREFIX/share/doc/ruk/                   README, docs/ and the examples
#   PREFIX/share/ruk/editors/               the editor support files
#
# rukrun finds PlugIn/ beside its real path (/proc/self/exe), so the links
# in bin/ lead it to lib/ruk/PlugIn/. Programs find the platform layer
# through $ORIGIN. Test plug-ins are never installed (ruk_add_plugin installs
# only the plug-ins under plugins/).
set(RUK_INSTALL_LIBDIR lib/ruk)

set(_ruk_programs rukrun rukc rukdisa)
if(TARGET rukbank)
  list(APPEND _ruk_programs rukbank)
endif()
# The build tree's programs use the same run path: libruk_platform.so lies
# beside them there too (and beside the test host's copy of rukrun), and a
# run path CMake rewrites at install time gets an empty trailing entry,
# which makes the loader search the current directory for every library.
set_target_properties(${_ruk_programs} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS ${_ruk_programs} RUNTIME DESTINATION ${RUK_INSTALL_LIBDIR})
install(TARGETS ruk_platform LIBRARY DESTINATION ${RUK_INSTALL_LIBDIR})
# Shared libraries of the project that plug-ins load beside rukrun.
if(TARGET ruk_download)
  install(TARGETS ruk_download LIBRARY DESTINATION ${RUK_INSTALL_LIBDIR})
endif()

set(_ruk_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_ruk_links})
foreach(_tool ${_ruk_programs})
  file(CREATE_LINK ../${RUK_INSTALL_LIBDIR}/${_tool} ${_ruk_links}/${_tool} SYMBOLIC)
  install(FILES ${_ruk_links}/${_tool} DESTINATION bin)
endforeach()

# The default bank is made from Debian's TimGM6mb SoundFont; its licence
# goes with it.
if(RUK_DEFAULT_BANK)
  install(FILES ${RUK_DEFAULT_BANK} DESTINATION ${RUK_INSTALL_LIBDIR}/PlugIn)
  if(EXISTS /usr/share/doc/timgm6mb-soundfont/copyright)
    install(FILES /usr/share/doc/timgm6mb-soundfont/copyright DESTINATION share/doc/ruk
            RENAME GM.mpf.copyright)
  endif()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/ruk)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/ruk/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/doc/ruk/examples
        PATTERN "Log.txt" EXCLUDE PATTERN "_source.log" EXCLUDE)
if(EXISTS ${PROJECT_SOURCE_DIR}/editors)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/editors/ DESTINATION share/ruk/editors
          PATTERN "node_modules" EXCLUDE PATTERN "*.vsix" EXCLUDE)
endif()

# make package: a Debian package built with CPack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "RUK for Linux developers <ruk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RUK scripting language: compiler, virtual machine, disassembler and plug-ins")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
