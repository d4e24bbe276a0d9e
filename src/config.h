#pragma once
// The connection file: which chat server to reach and how.

#include <filesystem>
#include <string>

#include "error.h"

namespace zemlor {

struct serverConfig {
  std::string URL;          // WebSocket URL of the chat server
  std::string Token;        // connection key; empty sends no bearer credential
  std::string Certificate;  // empty, or PEM text of the only trusted roots
  std::string Website;      // empty, or the origin of the website that signs its users in
};

// Finds and reads the connection file afresh on every call; without any file,
// the server on the local machine.
Result<serverConfig> config();

// config() with the executable's directory given; for tests.
Result<serverConfig> readConfig(const std::filesystem::path& executableDirectory);

}  // namespace zemlor
