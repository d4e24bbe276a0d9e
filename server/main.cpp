// zemlor-server: the local chat server and sign-in website.
#include "server.h"

#include <boost/asio/signal_set.hpp>

#include <iostream>

int main(int argc, char** argv) {
  using namespace zemlor::server;
  Options options;
  if (auto error = parseOptions({argv + 1, argv + argc}, options)) {
    std::cerr << *error << (error->starts_with("usage") ? "" : "\n") << kUsage;
    return 2;
  }
  try {
    Server server(std::move(options));
    server.listen();
    boost::asio::signal_set signals(server.context(), SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { server.stop(); });
    std::cout << "zemlor-server: website " << server.origin() << ", chat " << server.chatUrl() << "/account"
              << std::endl;
    server.run();
  } catch (const std::exception& failure) {
    std::cerr << "zemlor-server: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
