# Libraries from Debian packages (see scripts/apt-packages.txt). Each becomes an
# imported target the component CMakeLists link against.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(GTest REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
# Release archives of the installable tools: gzip + tar, and zip.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Microphone capture for the level meter.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# QUIC for remote control: ngtcp2 with its GnuTLS crypto helper.
pkg_check_modules(QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
# The pairing QR code.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

if(NOT KESTRUN_UNIT_ONLY)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 javascriptcoregtk-4.1)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio is header-only; keep its deprecated names out.
add_library(kestrun_boost INTERFACE)
target_link_libraries(kestrun_boost INTERFACE Boost::headers Boost::url)
target_compile_definitions(kestrun_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB)
