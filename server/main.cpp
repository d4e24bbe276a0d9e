// zemlor-server: the local chat server and sign-in website; `zemlor-server
// invite` prints the connection file for friends, `people` lists who has an
// account, `revoke` takes a person's access away.
#include "admin.h"
#include "invite.h"
#include "server.h"

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>

namespace {

using namespace zemlor::server;

int usageError(const std::string& error) {
  std::cerr << error << "\n" << kUsage;
  return 2;
}

// Runs one of the owner's commands; its failure is one line on standard error.
template <class Command>
int report(const char* name, Command&& command) {
  try {
    return command();
  } catch (const std::exception& failure) {
    std::cerr << "zemlor-server " << name << ": " << failure.what() << "\n";
    return 1;
  }
}

std::optional<std::chrono::days> parseDays(const std::string& text) {
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > 3650) return std::nullopt;
  return std::chrono::days(days);
}

// The same options as the server itself, plus --url (where friends reach it,
// by default the public chat URL) and --person EMAIL with the person's own
// --name and --valid right after it (a later --name names the certificate).
int invite(const std::vector<std::string>& args) {
  std::string url;
  std::optional<PersonInvitation> person;
  std::vector<std::string> serverArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool valued = i + 1 < args.size();
    if (args[i] == "--url" && valued) {
      url = args[++i];
    } else if (args[i] == "--person" && valued) {
      person.emplace();
      person->email = args[++i];
      while (i + 2 < args.size() && (args[i + 1] == "--name" || args[i + 1] == "--valid")) {
        if (args[i + 1] == "--name") {
          person->name = args[i + 2];
        } else if (auto days = parseDays(args[i + 2])) {
          person->valid = *days;
        } else {
          return usageError("--valid needs a number of days from 1 to 3650");
        }
        i += 2;
      }
    } else {
      serverArgs.push_back(args[i]);
    }
  }
  Options options;
  if (auto error = parseOptions(serverArgs, options)) return usageError(*error);
  return report("invite", [&] {
    std::cout << (person ? invitePerson(options, *person, url) : inviteFile(options, url));
    return 0;
  });
}

int people(const std::vector<std::string>& args) {
  Options options;
  if (auto error = parseOptions(args, options)) return usageError(*error);
  return report("people", [&] {
    std::cout << listPeople(options);
    return 0;
  });
}

int revoke(const std::vector<std::string>& args) {
  if (args.empty() || args.front().starts_with("--")) return usageError("revoke needs the person's e-mail address");
  Options options;
  if (auto error = parseOptions({args.begin() + 1, args.end()}, options)) return usageError(*error);
  return report("revoke", [&] {
    if (!revokePerson(options, args.front())) {
      std::cerr << "zemlor-server revoke: nobody with the address " << args.front() << "\n";
      return 1;
    }
    std::cout << "zemlor-server: " << args.front() << " revoked; a running server closes their connections\n";
    return 0;
  });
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
    std::cout << server.summary() << std::flush;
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
  std::string command = args.empty() ? "" : args.front();
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (command == "invite") return invite(rest);
  if (command == "people") return people(rest);
  if (command == "revoke") return revoke(rest);
  return serve(args);
}
