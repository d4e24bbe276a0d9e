#pragma once

#include <string_view>

namespace zemlor {

// True for an IP address literal in the loopback range: 127.0.0.0/8, ::1, or
// an IPv4-mapped IPv6 form of a 127.0.0.0/8 address. Host names never count,
// not even "localhost": what they name is up to the resolver.
bool isLoopbackIpLiteral(std::string_view host);

}  // namespace zemlor
