#include "account/origin.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "loopback.h"

namespace zemlor::account {

const Error ErrSignInRequired{"Требуется вход через Google"};

namespace {

const char* const kInvalidOrigin = "Некорректный адрес сайта Zemlor";

// scheme "://" host [":" port] and nothing else; plain http only to a
// loopback address, so the token never crosses the network unencrypted.
bool isValidOrigin(const std::string& origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string host = url.host_address();
  if (host.empty() || url.has_userinfo() || !url.encoded_path().empty() || url.has_query() || url.has_fragment())
    return false;
  switch (url.scheme_id()) {
    case boost::urls::scheme::https:
      return true;
    case boost::urls::scheme::http:
      return isLoopbackIpLiteral(host);
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Website() {
  const char* fromEnvironment = std::getenv("ZEMLOR_WEB_ORIGIN");
  std::string origin = fromEnvironment ? fromEnvironment : "";
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) origin = ZEMLOR_DEFAULT_WEB_ORIGIN;
  if (!isValidOrigin(origin)) return {{}, Error(kInvalidOrigin)};
  return {origin, {}};
}

}  // namespace zemlor::account
