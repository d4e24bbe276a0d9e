# zemlor_test_headers: Asio, Beast, JSON and GoogleTest, which every C++ test
# file includes, parsed once for all the test programs rather than once for
# each: they are built with the same flags, which a target gets by linking
# this one. Included by tests/CMakeLists.txt, and by the server's tests when
# the server is built on its own.
add_library(zemlor_test_headers STATIC ${CMAKE_CURRENT_LIST_DIR}/test_headers.cpp)
target_link_libraries(zemlor_test_headers PUBLIC zemlor_asio Boost::headers Boost::json OpenSSL::SSL GTest::gtest Threads::Threads)
# As GLib's flags give it to the tests that link the sign-in: a header
# built without it would not be taken there.
target_compile_options(zemlor_test_headers PUBLIC -pthread)
target_precompile_headers(zemlor_test_headers PRIVATE
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <boost/beast/ssl.hpp> <boost/json.hpp> <gtest/gtest.h>)
