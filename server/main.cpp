// zemlor-server: the local chat server and sign-in website; `zemlor-server
// invite` prints the connection file for friends.
#include "invite.h"
#include "server.h"

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <iostream>

namespace {

using namespace zemlor::server;

int usageError(const std::string& error) {
  std::cerr << error << "\n" << kUsage;
  return 2;
}

// The same options as the server itself, plus --url: where friends reach it.
int invite(std::vector<std::string> args) {
  std::string url;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--url" && i + 1 < args.size()) {
      url = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  if (url.empty()) return usageError("invite needs --url wss://HOST:PORT/ws");
  Options options;
  if (auto error = parseOptions(args, options)) return usageError(*error);
  try {
    std::cout << inviteFile(options, url);
  } catch (const std::exception& failure) {
    std::cerr << "zemlor-server invite: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}

int serve(const std::vector<std::string>& args) {
  Options options;
  if (auto error = parseOptions(args, options)) return usageError(*error);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::ranges::any_of(args, [](const std::string& arg) { return arg == "--help" || arg == "-h"; })) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.empty() && args.front() == "invite") return invite({args.begin() + 1, args.end()});
  return serve(args);
}
