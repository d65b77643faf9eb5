# kestrun_embed_assets(<target> DIST <dir> [DEPENDS <targets>...] [QUALITY <0-11>])
#
# Makes the static library <target> holding the embedded file table of the
# built web interface in <dir> (kestrun::shell::embedded_assets()). The table is
# regenerated when any file of <dir> changes or a DEPENDS target rebuilds it.
# Link one such library per executable.
function(kestrun_embed_assets target)
  cmake_parse_arguments(ARG "" "DIST;QUALITY" "DEPENDS" ${ARGN})
  if(NOT ARG_DIST)
    message(FATAL_ERROR "kestrun_embed_assets(${target}): DIST is required")
  endif()
  if(NOT ARG_QUALITY)
    set(ARG_QUALITY 11)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND kestrun_asset_packer ${ARG_DIST} ${out} --depfile ${out}.d --quality ${ARG_QUALITY}
    DEPENDS kestrun_asset_packer ${ARG_DEPENDS}
    DEPFILE ${out}.d
    COMMENT "Embedding the web interface from ${ARG_DIST}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC kestrun_bridge)
endfunction()
