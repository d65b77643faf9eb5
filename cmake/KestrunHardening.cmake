# The hardening Debian's own packages get by default (dpkg-buildflags), for
# every program of both builds and the AppImage runtime: a stack protector,
# the fortified C library calls where the compiler optimizes (they need it,
# and the sanitizer build is an unoptimized Debug build with warnings as
# errors), read-only relocations, and every symbol bound at start so the
# whole relocation table is read-only too. Ubuntu's and Fedora's compilers
# add two more by default: a frame larger than a page touches each page in
# turn, so it cannot jump over the guard page into another mapping, and the
# indirect branch and return markers of control-flow protection.
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
if(NOT KESTRUN_SANITIZE)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)

# No folder of the builder's in what is built: file names in __FILE__,
# std::source_location and the debug information read relative to the
# checkout ("core/log/log.hpp"), so two checkouts of one commit in two
# folders build the same bytes. The last map that matches wins: a build
# folder inside the checkout reads "build". ccache (CCACHE_BASEDIR) hands the
# compiler the checkout's paths relative to the build folder ("../core/..."),
# so that form is mapped too; being relative, it keeps the cache shared
# between checkouts.
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=. -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(CCACHE_PROGRAM)
  file(RELATIVE_PATH kestrun_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  if(kestrun_source_from_build)
    string(REGEX REPLACE "([^/])$" "\\1/" kestrun_source_from_build "${kestrun_source_from_build}")
    add_compile_options(-ffile-prefix-map=${kestrun_source_from_build}=)
  endif()
endif()
