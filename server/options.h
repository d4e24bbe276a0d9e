// Command-line options of zemlor-server.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zemlor::server {

struct Options {
  std::string address = "127.0.0.1";  // loopback unless told otherwise
  unsigned short port = 47931;
  std::string path = "/ws";            // the chat endpoint is this plus "/account"
  std::string origin;                  // website origin browsers see; empty: http://address:port
  std::string data;                    // SQLite file; ":memory:" keeps nothing
  std::string key;                     // connection key; empty admits every client
  boost::json::array ice;              // ICE servers handed to every client
  std::vector<std::pair<std::string, std::string>> devTokens;  // e-mail, token
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::seconds codeLifetime{300};
};

inline constexpr const char* kUsage =
    "usage: zemlor-server [--address IP] [--port N] [--path /ws] [--origin URL] [--data FILE|:memory:]\n"
    "                     [--key KEY] [--ice JSON] [--dev-token EMAIL=TOKEN]...\n";

// Fills options from the arguments (without the program name); returns an error text on failure.
std::optional<std::string> parseOptions(const std::vector<std::string>& args, Options& options);

// $XDG_DATA_HOME/zemlor or ~/.local/share/zemlor, else the working directory.
std::string defaultDataFile();

}  // namespace zemlor::server
