# Rooms as build targets. Each room of the native tree (a folder listed in
# KESTRUN_ROOMS_TABLE, cmake/rooms.txt by default) is one static library,
# kestrun_<room>, linked to core and to the rooms the table says it may use,
# and to nothing else of ours. scripts/check-includes reads the same table for
# the include rule, so the two cannot drift apart.
#
# A call into a room the table does not allow fails the build: beside each
# room's library a small program links the whole of that library against
# only what the room may use, and the linker refuses the unresolved symbol.
# (A room that calls a neighbour's neighbour links, but it had to include
# that room's header, which the include rule refuses.)

if(NOT DEFINED KESTRUN_ROOMS_TABLE)
  set(KESTRUN_ROOMS_TABLE ${CMAKE_SOURCE_DIR}/cmake/rooms.txt)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRUN_ROOMS_TABLE})

# The headers every room's precompiled header holds. Rooms reuse core's, so
# it is compiled once.
set(KESTRUN_COMMON_PCH <nlohmann/json.hpp> <filesystem> <functional> <map> <memory> <optional>
    <string> <string_view> <vector>)
function(kestrun_use_pch target)
  target_precompile_headers(${target} PRIVATE ${KESTRUN_COMMON_PCH} ${ARGN})
endfunction()

# Unity batches: a target's sources compiled a few at a time in one
# translation unit, so the headers and templates they share are compiled once
# a batch. Names local to a source file must then be unique within the batch.
function(kestrun_unity target batch_size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  # A type of one file's anonymous namespace used in a template of another
  # file of the same batch is not a fault there.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Reads the table into KESTRUN_ROOMS (room names in table order),
# KESTRUN_ROOM_FOLDER_<room> and KESTRUN_ROOM_USES_<room>.
file(STRINGS ${KESTRUN_ROOMS_TABLE} kestrun_room_lines)
set(KESTRUN_ROOMS)
foreach(line IN LISTS kestrun_room_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  separate_arguments(fields UNIX_COMMAND "${line}")
  list(POP_FRONT fields folder)
  get_filename_component(room ${folder} NAME)
  if(room IN_LIST KESTRUN_ROOMS)
    message(FATAL_ERROR "${KESTRUN_ROOMS_TABLE}: two rooms are named ${room}")
  endif()
  list(APPEND KESTRUN_ROOMS ${room})
  set(KESTRUN_ROOM_FOLDER_${room} ${folder})
  set(KESTRUN_ROOM_USES_${room} ${fields})
endforeach()
foreach(room IN LISTS KESTRUN_ROOMS)
  foreach(used IN LISTS KESTRUN_ROOM_USES_${room})
    if(NOT used IN_LIST KESTRUN_ROOMS)
      message(FATAL_ERROR "${KESTRUN_ROOMS_TABLE}: ${room} uses ${used}, which is no room")
    endif()
  endforeach()
endforeach()

# kestrun_room(<room> [OWN_PCH] [SOURCES file...] [PUBLIC lib...] [PRIVATE lib...]
#              [CLOSURE_EXTRA lib...])
# Makes kestrun_<room> from SOURCES (by default every .cpp under the room's
# folder), linked to core and the rooms it may use, plus the outside
# libraries given. OWN_PCH: a precompiled header of its own, for a room whose
# outside libraries change the compiler's flags (GTK's -pthread), which would
# make core's unusable there. CLOSURE_EXTRA: what the room's closure program links
# besides, for symbols a room leaves to the program that uses it.
function(kestrun_room room)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_PCH" "" "SOURCES;PUBLIC;PRIVATE;CLOSURE_EXTRA")
  if(NOT room IN_LIST KESTRUN_ROOMS)
    message(FATAL_ERROR "room ${room} is not in ${KESTRUN_ROOMS_TABLE}")
  endif()
  set(folder ${CMAKE_SOURCE_DIR}/${KESTRUN_ROOM_FOLDER_${room}})
  set(sources ${arg_SOURCES})
  if(NOT sources)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  endif()
  set(target kestrun_${room})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(NOT room STREQUAL "core")
    target_link_libraries(${target} PUBLIC kestrun_core)
  endif()
  foreach(used IN LISTS KESTRUN_ROOM_USES_${room})
    target_link_libraries(${target} PUBLIC kestrun_${used})
  endforeach()
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  if(room STREQUAL "core" OR arg_OWN_PCH)
    kestrun_use_pch(${target})
  else()
    target_precompile_headers(${target} REUSE_FROM kestrun_core)
  endif()
  kestrun_unity(${target} 8)

  # The closure program: the whole library, then only what the room may use.
  set(main ${CMAKE_BINARY_DIR}/rooms/closure_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${target}_closure ${main})
  set_source_files_properties(${main} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_link_libraries(${target}_closure PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>"
    ${arg_CLOSURE_EXTRA})
endfunction()
