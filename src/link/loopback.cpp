/*
 * Parses the host as an IP literal, without resolving, and tests for loopback.
 */
#include "link/loopback.h"

#include <boost/asio/ip/address.hpp>
#include <string>

namespace zemlor {

bool isLoopbackIpLiteral(std::string_view host) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(host), ec);
  if (ec) return false;
  // Unwrapped first, since the IPv6 test matches only ::1 and would miss ::ffff:127.0.0.1.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

}  // namespace zemlor
