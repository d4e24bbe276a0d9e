#pragma once
// The connection file: which chat server to reach and how, and the
// invitation that signs its holder in. It knows where the file may lie and
// how it is decoded; not what the website or the chat server do with it.

#include <filesystem>
#include <string>

#include "error.h"

namespace zemlor {

struct serverConfig {
  std::string URL;          // WebSocket URL of the chat server
  std::string Token;        // connection key; empty sends no bearer credential
  std::string Certificate;  // empty, or PEM text of the only trusted roots
  std::string Website;      // empty, or the origin of the website that signs its users in
  std::string Invitation;   // empty, or the secret the website trades for a sign-in token
  std::string Provider;     // empty, or the name of the provider the website signs people in through
};

// Finds and reads the connection file afresh on every call; without any file,
// the server on the local machine.
Result<serverConfig> config();

// config() with the executable's directory given; for tests.
Result<serverConfig> readConfig(const std::filesystem::path& executableDirectory);

// Where an imported connection file goes, in the user's own config folder;
// empty when the environment names no such folder.
std::filesystem::path userConfigFile();

// Checks a connection file by the rules config() reads it by and the chat
// URL by the dial's rules, then copies it to userConfigFile(), readable by
// the user alone; the file it replaces stays beside it as
// "zemlor-client.json.old". Only a regular file of at most 64 KiB is read,
// and a FIFO or a device never holds the call. A file that fails the check
// is refused with config()'s or the dial's texts and nothing is written.
Error importConfig(const std::filesystem::path& file);

}  // namespace zemlor
