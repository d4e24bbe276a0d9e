# zemlor_signin: the website client, the browser sign-in, the sign-in state
# of App and the token store of this platform.
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(zemlor_signin STATIC
  ${CMAKE_CURRENT_LIST_DIR}/account/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_linux.cpp)
target_link_libraries(zemlor_signin PUBLIC
  zemlor_core CURL::libcurl PkgConfig::LIBSECRET Boost::json Boost::url OpenSSL::Crypto Threads::Threads)
