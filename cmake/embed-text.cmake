# cmake -DTEXT_FILE=<text file> -DCPP_FILE=<.cpp> -DNAME=<symbol> -DNAMESPACE=<namespace> -P embed-text.cmake
# Writes a C++ source defining `const std::string_view NAME` in NAMESPACE with
# the file's text, byte for byte, as a raw string literal.
foreach(var TEXT_FILE CPP_FILE NAME NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed-text: ${var} is not set")
  endif()
endforeach()
file(READ "${TEXT_FILE}" text)
set(delimiter "KESTRUN_EMBED")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed-text: ${TEXT_FILE} holds the literal's closing delimiter")
endif()
set(body "// Generated at build time from ${TEXT_FILE}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {

extern const std::string_view ${NAME};
const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";

}  // namespace ${NAMESPACE}
")
file(WRITE "${CPP_FILE}" "${body}")
