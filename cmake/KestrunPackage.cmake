# What a package installs, and the .deb made of it (`make package`, CPack's
# DEB generator). Everything installed is already built: the package takes
# the program as the build made and the tests ran it, strips it and records
# its package type in it (programs/kestrun-stamp), so packaging compiles and
# links nothing.
#
# The install step strips and stamps the program only when
# KESTRUN_PACKAGE_TYPE is set in the environment ("deb", "appimage", ...);
# CPack sets it for the .deb (cmake/KestrunCPackOptions.cmake.in). A plain
# `cmake --install` leaves the program as built.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(KESTRUN_APP_ID dev.kestrun.desktop)
set(KESTRUN_APP_DATA ${CMAKE_SOURCE_DIR}/app/data)
set(KESTRUN_ICON_SIZES 16 24 32 48 64 128 256 512)
# The screenshot that the AppStream data points to: one the look test takes.
set(KESTRUN_SCREENSHOT ${CMAKE_SOURCE_DIR}/ui/e2e/references/approval-light-1920x1080.png)

install(PROGRAMS $<TARGET_FILE:kestrun> DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(type \"\$ENV{KESTRUN_PACKAGE_TYPE}\")
  if(NOT type STREQUAL \"\")
    set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrun\")
    message(STATUS \"Stripping \${program} and recording its package type: \${type}\")
    execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
                            --strip-all \${program} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND $<TARGET_FILE:kestrun-stamp> \${program} --bundle-type \${type}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

install(FILES ${KESTRUN_APP_DATA}/${KESTRUN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTRUN_APP_DATA}/${KESTRUN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size ${KESTRUN_ICON_SIZES})
  install(FILES ${KESTRUN_APP_DATA}/icons/${size}x${size}/${KESTRUN_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${KESTRUN_APP_DATA}/${KESTRUN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${KESTRUN_SCREENSHOT} DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrun/screenshots
        RENAME main.png)

# The manual page and the changelog (of a native package: the version has no
# Debian revision), compressed as Debian wants them
# (gzip -9, no name or time stamp inside).
set(KESTRUN_GZIPPED ${CMAKE_BINARY_DIR}/package-files)
foreach(pair "kestrun.1|kestrun.1.gz" "debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${KESTRUN_GZIPPED}/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUN_GZIPPED}
    COMMAND gzip -9 -n -c ${KESTRUN_APP_DATA}/${source} > ${KESTRUN_GZIPPED}/${target}
    DEPENDS ${KESTRUN_APP_DATA}/${source}
    COMMENT "Compressing ${source} for the packages")
  list(APPEND KESTRUN_GZIPPED_FILES ${KESTRUN_GZIPPED}/${target})
endforeach()
add_custom_target(kestrun_package_files ALL DEPENDS ${KESTRUN_GZIPPED_FILES})
install(FILES ${KESTRUN_GZIPPED}/kestrun.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KESTRUN_GZIPPED}/changelog.gz ${KESTRUN_APP_DATA}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrun)

# The .deb: kestrun_<version>_<architecture>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestrun developers")
set(CPACK_PACKAGE_CONTACT "The Kestrun developers <team@kestrun.dev>")
# Debian's synopsis may not begin with the package's name, so the product's
# description opens the extended text instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop app for the brel coding agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/kestrun-dev/kestrun")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrun: desktop app for the brel coding agent.
A graphical front end to brel, a command-line coding agent: conversations
with streaming replies, tool calls waiting for approval, sub-agents, the
agent's session files, a file browser and editor over the working folder
with git, terminals, statistics, and remote control from a paired phone.
The agent program is installed separately.")
# Dependencies from the program's libraries (dpkg-shlibdeps); what only
# some features use at run time is recommended: git for the git views and
# GStreamer's base and good plug-ins for dictation.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_SOURCE_DIR}/cmake/KestrunCPackOptions.cmake.in
               ${CMAKE_BINARY_DIR}/KestrunCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/KestrunCPackOptions.cmake)
include(CPack)
