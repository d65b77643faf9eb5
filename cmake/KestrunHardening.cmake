# The hardening Debian's own packages get by default (dpkg-buildflags), for
# every program of both builds and the AppImage runtime: a stack protector,
# the fortified C library calls where the compiler optimizes (they need it,
# and the sanitizer build is an unoptimized Debug build with warnings as
# errors), read-only relocations, and every symbol bound at start so the
# whole relocation table is read-only too.
add_compile_options(-fstack-protector-strong)
if(NOT KESTRUN_SANITIZE)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
