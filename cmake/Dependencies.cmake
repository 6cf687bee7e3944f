# Third-party libraries, each behind one imported target.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(GTest REQUIRED)

# BoringSSL ships under android/ subdirectories so that it never clashes with OpenSSL.
find_path(BORINGSSL_INCLUDE_DIR openssl/curve25519.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_CRYPTO crypto PATHS /usr/lib/x86_64-linux-gnu/android /usr/lib/android NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_SSL ssl PATHS /usr/lib/x86_64-linux-gnu/android /usr/lib/android NO_DEFAULT_PATH REQUIRED)
add_library(boringssl INTERFACE)
target_include_directories(boringssl SYSTEM INTERFACE ${BORINGSSL_INCLUDE_DIR})
get_filename_component(BORINGSSL_LIBDIR ${BORINGSSL_CRYPTO} DIRECTORY)
target_link_libraries(boringssl INTERFACE ${BORINGSSL_SSL} ${BORINGSSL_CRYPTO})
target_link_options(boringssl INTERFACE -Wl,-rpath,${BORINGSSL_LIBDIR})

# ldns links statically so that its OpenSSL dependency never enters the process;
# BoringSSL serves the few crypto symbols its objects name (see ldns_boringssl_compat.cc).
find_path(LDNS_INCLUDE_DIR ldns/ldns.h REQUIRED)
find_library(LDNS_STATIC_LIBRARY libldns.a REQUIRED)
add_library(ldns_boringssl_compat STATIC ${PROJECT_SOURCE_DIR}/src/dns/ldns_boringssl_compat.cc)
target_link_libraries(ldns_boringssl_compat PUBLIC boringssl)
add_library(ldns INTERFACE)
target_include_directories(ldns SYSTEM INTERFACE ${LDNS_INCLUDE_DIR})
target_link_libraries(ldns INTERFACE ${LDNS_STATIC_LIBRARY} ldns_boringssl_compat)

find_library(SQLITE3_LIBRARY sqlite3)
find_path(SQLITE3_INCLUDE_DIR sqlite3.h)
if(SQLITE3_LIBRARY AND SQLITE3_INCLUDE_DIR)
  add_library(sqlite3 INTERFACE)
  target_include_directories(sqlite3 SYSTEM INTERFACE ${SQLITE3_INCLUDE_DIR})
  target_link_libraries(sqlite3 INTERFACE ${SQLITE3_LIBRARY})
endif()

if(QMR_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Asio/Beast are header-only; compile them in separate-compilation mode only where used.
add_library(asio INTERFACE)
target_link_libraries(asio INTERFACE Boost::boost Threads::Threads)
target_compile_definitions(asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
