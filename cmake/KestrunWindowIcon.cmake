# The library kestrun_window_icon: the window icon, decoded from its 32 px PNG
# into RGBA when the program is built, behind
# kestrun::shell::program_window_icon() (shell/bridge/window_icon.hpp).
set(KESTRUN_WINDOW_ICON_PNG ${CMAKE_SOURCE_DIR}/app/data/icons/32x32/dev.kestrun.desktop.png)
set(KESTRUN_WINDOW_ICON_CPP ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
  OUTPUT ${KESTRUN_WINDOW_ICON_CPP}
  COMMAND kestrun_icon_embed ${KESTRUN_WINDOW_ICON_PNG} ${KESTRUN_WINDOW_ICON_CPP} --size 32
  DEPENDS kestrun_icon_embed ${KESTRUN_WINDOW_ICON_PNG}
  COMMENT "Decoding the window icon"
  VERBATIM)
add_library(kestrun_window_icon STATIC ${KESTRUN_WINDOW_ICON_CPP})
target_include_directories(kestrun_window_icon PUBLIC ${CMAKE_SOURCE_DIR})
