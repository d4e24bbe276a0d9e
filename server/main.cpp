// zemlor-server: the local chat server and sign-in website; `zemlor-server
// invite` prints the connection file for friends, `people` lists who has an
// account and who is invited, `uninvite` withdraws an invitation, `revoke`
// takes a person's access away.
#include "admin.h"
#include "invite.h"
#include "server.h"
#include "tls.h"

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>

#include <unistd.h>

namespace {

using namespace zemlor::server;

int usageError(const std::string& error) {
  std::cerr << error << "\n" << kUsage;
  return 2;
}

// Runs one of the owner's commands; its failure is one line on standard
// error, under the name the owner typed it by (zemlor-host in the package).
template <class Command>
int report(const Options& options, const char* name, Command&& command) {
  try {
    return command();
  } catch (const std::exception& failure) {
    std::cerr << options.ownerCommand << " " << name << ": " << failure.what() << "\n";
    return 1;
  }
}

std::optional<std::chrono::days> parseDays(const std::string& text) {
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > 3650) return std::nullopt;
  return std::chrono::days(days);
}

// The file holds the connection key: written for the owner alone, or, on
// standard output, with a warning when that is a file others can read.
void deliver(const Options& options, const std::string& output, const std::string& file) {
  if (!output.empty()) return writeFile(output, file, 0600);
  if (std::string warning = sharedFileWarning(STDOUT_FILENO); !warning.empty())
    std::cerr << options.ownerCommand << " invite: warning: " << warning << "\n";
  std::cout << file;
}

// The same options as the server itself, plus --url (where friends reach it,
// by default the public chat URL), --output FILE and --person EMAIL with the
// person's own --name and --valid right after it (a later --name names the
// certificate).
int invite(const std::vector<std::string>& args) {
  std::string url, output;
  std::optional<PersonInvitation> person;
  std::vector<std::string> serverArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool valued = i + 1 < args.size();
    if (args[i] == "--url" && valued) {
      url = args[++i];
    } else if (args[i] == "--output" && valued) {
      output = args[++i];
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
  return report(options, "invite", [&] {
    deliver(options, output, person ? invitePerson(options, *person, url) : inviteFile(options, url));
    // Without an invitation only an OpenID provider signs a friend in.
    if (!person && !options.oidc())
      std::cerr << options.ownerCommand << " invite: warning: this file holds no invitation, and without an OpenID "
                << "provider it signs nobody in: give --person EMAIL for each friend\n";
    return 0;
  });
}

int people(const std::vector<std::string>& args) {
  Options options;
  if (auto error = parseOptions(args, options)) return usageError(*error);
  return report(options, "people", [&] {
    std::cout << listPeople(options);
    return 0;
  });
}

// `uninvite` and `revoke`: EMAIL, then the data's options.
template <class Change>
int changePerson(const char* name, const std::vector<std::string>& args, Change&& change) {
  if (args.empty() || args.front().starts_with("--"))
    return usageError(std::string(name) + " needs the person's e-mail address");
  Options options;
  if (auto error = parseOptions({args.begin() + 1, args.end()}, options)) return usageError(*error);
  return report(options, name, [&] { return change(options, args.front()); });
}

int uninvite(const std::vector<std::string>& args) {
  return changePerson("uninvite", args, [](const Options& options, const std::string& email) {
    if (!uninvitePerson(options, email)) {
      std::cerr << options.ownerCommand << " uninvite: no invitation waits for " << email << "\n";
      return 1;
    }
    std::cout << options.ownerCommand << ": the invitation for " << email << " is withdrawn\n";
    return 0;
  });
}

int revoke(const std::vector<std::string>& args) {
  return changePerson("revoke", args, [](const Options& options, const std::string& email) {
    if (!revokePerson(options, email)) {
      std::cerr << options.ownerCommand << " revoke: nobody with the address " << email << "\n";
      return 1;
    }
    std::cout << options.ownerCommand << ": " << email << " revoked; a running server closes their connections\n";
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
  if (command == "uninvite") return uninvite(rest);
  if (command == "revoke") return revoke(rest);
  return serve(args);
}
