// The connection file a server's owner hands to each friend: where the chat
// is, the connection key, the certificate to pin when it is self-signed, and
// the website that signs them in.
#pragma once

#include "options.h"

#include <string>

namespace zemlor::server {

// The file's JSON text for clients that reach the server at `url`
// (wss://HOST[:PORT]/PATH). Throws std::runtime_error with a message for the owner.
std::string inviteFile(const Options& options, const std::string& url);

}  // namespace zemlor::server
