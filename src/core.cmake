# zemlor_core: the host without any GUI: App record, connection file, dial,
# Connect/read/Send, website origin.
add_library(zemlor_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/context.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dial.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_check.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_members.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/loopback.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/account/origin.cpp
)
target_include_directories(zemlor_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zemlor_core PUBLIC Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# The Beast/Asio unit is by far the heaviest to compile.
target_precompile_headers(zemlor_core PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:<boost/beast/websocket.hpp$<ANGLE-R>>
)
