// The connection file a server's owner hands to each friend: where the chat
// is, the connection key, the certificate to pin when it is self-signed, the
// website that signs them in, and the person's invitation when there is one.
// It knows nothing of the data file: the invitation is stored by its caller.
#pragma once

#include "options.h"

#include <string>

namespace zemlor::server {

// The file's JSON text. "url" is `url` (wss://HOST[:PORT]/PATH) or, when that
// is empty, the public chat URL; either way the same host and port as the
// "website", the public origin. "invitation" only when one is given. Throws
// std::runtime_error with a message for the owner that names the option to set.
std::string inviteFile(const Options& options, const std::string& url = "", const std::string& invitation = "");

}  // namespace zemlor::server
