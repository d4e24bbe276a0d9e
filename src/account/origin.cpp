#include "account/origin.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "link/config.h"
#include "link/loopback.h"

namespace zemlor::account {

namespace {

const char* const kInvalidOrigin = "Некорректный адрес сайта Zemlor";
const char* const kSplitServer =
    "В файле подключения сайт и сервер чата на разных адресах. Попросите у хозяина сервера новый файл приглашения.";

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

std::string withoutTrailingSlashes(const char* text) {
  std::string value = text ? text : "";
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Host and port of a URL, the scheme's default port filled in; empty when it does not parse.
std::string hostAndPort(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->host_address().empty()) return "";
  std::uint16_t port = parsed->port_number();
  if (!parsed->has_port()) {
    switch (parsed->scheme_id()) {
      case boost::urls::scheme::https:
      case boost::urls::scheme::wss:
        port = 443;
        break;
      case boost::urls::scheme::http:
      case boost::urls::scheme::ws:
        port = 80;
        break;
      default:
        return "";
    }
  }
  return lowerAscii(parsed->host_address()) + " " + std::to_string(port);
}

// The chat URL's own origin: the website of the server the client chats
// with. Empty when the URL is no ws or wss URL with a host.
std::string originOfChat(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host_address().empty()) return "";
  switch (parsed->scheme_id()) {
    case boost::urls::scheme::ws:
      return "http://" + lowerAscii(std::string(parsed->encoded_host_and_port()));
    case boost::urls::scheme::wss:
      return "https://" + lowerAscii(std::string(parsed->encoded_host_and_port()));
    default:
      return "";
  }
}

std::string overriddenOrigin() { return withoutTrailingSlashes(std::getenv("ZEMLOR_WEB_ORIGIN")); }

}  // namespace

Error OneServer(const serverConfig& settings) {
  const std::string website = withoutTrailingSlashes(settings.Website.c_str());
  if (!overriddenOrigin().empty() || website.empty()) return {};
  if (hostAndPort(website) != hostAndPort(settings.URL)) return Error(kSplitServer);
  return {};
}

Result<Site> CurrentSite() {
  std::string origin = overriddenOrigin();
  auto file = config();
  // Without the variable the file decides the website, so a file that cannot
  // be read must not send the sign-in elsewhere.
  if (file.error && origin.empty()) return {{}, file.error};
  const serverConfig& settings = file.value;
  if (origin.empty()) origin = withoutTrailingSlashes(settings.Website.c_str());
  if (origin.empty()) origin = originOfChat(settings.URL);
  if (!isValidOrigin(origin)) return {{}, Error(kInvalidOrigin)};
  if (Error split = OneServer(settings)) return {{}, split};

  Site site{origin, "", ""};
  if (file.error) return {site, {}};
  const std::string chatServer = hostAndPort(settings.URL);
  if (!chatServer.empty() && hostAndPort(origin) == chatServer) site.pinnedRoots = settings.Certificate;
  site.invitation = settings.Invitation;
  return {site, {}};
}

Result<std::string> Website() {
  auto site = CurrentSite();
  return {site.value.origin, site.error};
}

}  // namespace zemlor::account
