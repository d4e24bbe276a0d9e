#include "options.h"

#include "text.h"
#include "tls.h"

#include "common/file.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url.hpp>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <filesystem>
#include <system_error>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace zemlor::server {

namespace {

constexpr const char* kDataFileName = "zemlor-server.sqlite";

std::optional<std::string> addDevToken(const std::string& entry, Options& options) {
  auto eq = entry.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) return "--dev-token needs EMAIL=TOKEN";
  options.devTokens.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  return std::nullopt;
}

// EMAIL=TOKEN entries separated by white space (a file holds one a line).
std::optional<std::string> addDevTokens(std::istream& entries, Options& options) {
  for (std::string entry; entries >> entry;)
    if (auto error = addDevToken(entry, options)) return error;
  return std::nullopt;
}

std::optional<std::string> readFile(const std::string& path) {
  std::string text;
  if (readWholeFile(path, text) != FileRead::read) return std::nullopt;
  return text;
}

// The first line of a secret's file, without its line break.
std::optional<std::string> readFirstLine(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return text->substr(0, text->find_first_of("\r\n"));
}

bool isIpLiteral(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

// A DNS name (letters, digits, hyphens and dots) or an IP literal, IPv6 with
// or without brackets: what a certificate's subjectAltName can hold.
bool validName(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return isIpLiteral(name.substr(1, name.size() - 2));
  if (isIpLiteral(name)) return true;
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos;
}

std::optional<std::string> checkOidc(const Options& options) {
  bool issuer = !options.oidcIssuer.empty(), id = !options.oidcClientId.empty();
  bool secret = !options.oidcClientSecret.empty();
  if (issuer != id || issuer != secret)
    return "--oidc-issuer, --oidc-client-id and --oidc-client-secret-file go together";
  if (!options.oidcCaFile.empty() && !issuer) return "--oidc-ca-file needs --oidc-issuer";
  if (!options.oidcName.empty() && !issuer) return "--oidc-name needs --oidc-issuer";
  // The provider's answers vouch for who signs in; they must come over TLS.
  auto url = boost::urls::parse_absolute_uri(options.oidcIssuer);
  if (issuer && (!url || url->scheme() != "https" || url->host().empty() || url->has_query() || url->has_fragment()))
    return "--oidc-issuer needs an https:// URL without query or fragment: " + options.oidcIssuer;
  return std::nullopt;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

// The host of an origin already checked by the parser, IPv6 without brackets.
std::string originHost(const std::string& origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  return url ? std::string(url->host_address()) : std::string();
}

// What the owner does when the data's folder cannot be made, typically a
// packaged server started by hand before anything made /var/lib/zemlor-server:
// the folder for this process's user alone.
std::string folderAdvice(const std::string& folder) {
  const passwd* user = ::getpwuid(::geteuid());
  const group* group = ::getgrgid(::getegid());
  std::string owner = user ? user->pw_name : std::to_string(::geteuid());
  std::string ownerGroup = group ? group->gr_name : std::to_string(::getegid());
  return "create it, as root: install -d -m 0700 -o " + owner + " -g " + ownerGroup + " " + folder;
}

std::optional<std::string> checkOrigin(const Options& options) {
  if (options.origin.empty()) return std::nullopt;
  bool https = options.origin.starts_with("https://");
  // Sign-in codes and tokens would cross the network readable by anyone on the way.
  if (!https && !loopbackHost(originHost(options.origin)))
    return "--origin " + options.origin + " is plain http off loopback: give an https:// origin";
  if (!https && options.tls())
    return "--origin " + options.origin + " is plain http but the server speaks TLS: give https://";
  return std::nullopt;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (lowerAscii(bare) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(bare, ec);
  return !ec && address.is_loopback();
}

std::string providerName(const Options& options) {
  if (!options.oidc()) return "";
  if (!options.oidcName.empty()) return options.oidcName;
  auto issuer = boost::urls::parse_absolute_uri(options.oidcIssuer);
  std::string host = issuer ? lowerAscii(issuer->host()) : std::string();
  // The one provider most people sign in with knows itself by another name than its host.
  return host == "accounts.google.com" ? "Google" : host;
}

std::string publicOrigin(const Options& options, unsigned short port) {
  if (!options.origin.empty()) return options.origin;
  std::string host = options.tls() && !options.names.empty() ? options.names.front() : options.address;
  return (options.tls() ? "https://" : "http://") + bracketed(host) + ":" + std::to_string(port);
}

std::string publicChatUrl(const Options& options, unsigned short port) {
  std::string origin = publicOrigin(options, port);
  return (origin.starts_with("https://") ? "wss" : "ws") + origin.substr(origin.find(':')) + options.path;
}

std::optional<std::string> checkOriginCertificate(const Options& options, const std::string& certificate) {
  if (certificate.empty()) return std::nullopt;
  // A given origin may be a proxy's with a certificate of its own; only a
  // self-signed one, which friends pin, must name it.
  if (!options.origin.empty() && !options.tlsSelfSigned) return std::nullopt;
  std::string host = originHost(publicOrigin(options, options.port));
  if (certificateNames(certificate, host)) return std::nullopt;
  if (!options.origin.empty())
    return "the self-signed certificate does not name " + host + " of --origin: give it with --name " + host;
  return "the certificate does not name " + host + ", the host friends would dial: give --name HOST with a name it holds" +
         (options.tlsSelfSigned ? std::string() : std::string(" or --origin https://HOST:PORT"));
}

std::optional<std::string> parseOptions(const std::vector<std::string>& args, Options& options) {
  // Secrets may come from the environment or a file, where other users of the
  // machine cannot read them off the process list.
  if (const char* key = std::getenv("ZEMLOR_SERVER_KEY"); key && *key) options.key = key;
  if (const char* tokens = std::getenv("ZEMLOR_SERVER_DEV_TOKENS")) {
    std::istringstream entries(tokens);
    if (auto error = addDevTokens(entries, options)) return error;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") return std::string(kUsage);
    if (name == "--tls-self-signed") {
      options.tlsSelfSigned = true;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value for " + name;
    const std::string& value = args[++i];
    if (name == "--address") {
      options.address = value;
    } else if (name == "--port") {
      char* end = nullptr;
      errno = 0;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno == ERANGE || port < 0 || port > 65535) return "invalid port: " + value;
      options.port = static_cast<unsigned short>(port);
    } else if (name == "--path") {
      if (value.empty() || value.front() != '/') return "the path must start with /";
      // Like the client: one trailing slash goes, so "/ws/" and "/" give "/ws/account" and "/account".
      options.path = value;
      if (options.path.back() == '/') options.path.pop_back();
    } else if (name == "--origin") {
      options.origin = value;
      while (options.origin.ends_with('/')) options.origin.pop_back();
      auto url = boost::urls::parse_absolute_uri(options.origin);
      if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty() ||
          url->has_userinfo() || !url->path().empty() || url->has_query() || url->has_fragment())
        return "--origin needs http(s)://host[:port] and nothing more: " + value;
    } else if (name == "--data") {
      options.data = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--key-file") {
      // An empty first line would leave the server open to everyone who finds it.
      auto key = readFirstLine(value);
      if (!key || key->empty()) return "cannot read a key from " + value + " (its first line holds the key)";
      options.key = *key;
    } else if (name == "--ice") {
      boost::system::error_code ec;
      auto ice = boost::json::parse(value, ec);
      if (ec || !ice.is_array()) return "--ice needs a JSON array of ICE servers";
      options.ice = ice.get_array();
    } else if (name == "--dev-token") {
      if (auto error = addDevToken(value, options)) return error;
    } else if (name == "--dev-tokens-file") {
      auto text = readFile(value);
      if (!text) return "cannot read " + value;
      std::istringstream entries(*text);
      if (auto error = addDevTokens(entries, options)) return error;
    } else if (name == "--tls-cert") {
      options.tlsCert = value;
    } else if (name == "--tls-key") {
      options.tlsKey = value;
    } else if (name == "--name") {
      if (!validName(value)) return "--name needs a DNS name or an IP address: " + value;
      options.names.push_back(value);
    } else if (name == "--turn") {
      if (!value.starts_with("turn:") && !value.starts_with("turns:")) return "--turn needs a turn: or turns: URL";
      options.turnUrls.push_back(value);
    } else if (name == "--turn-secret-file") {
      auto secret = readFirstLine(value);
      if (!secret || secret->empty()) return "cannot read a secret from " + value;
      options.turnSecret = *secret;
    } else if (name == "--oidc-issuer") {
      options.oidcIssuer = value;
    } else if (name == "--oidc-client-id") {
      options.oidcClientId = value;
    } else if (name == "--oidc-client-secret-file") {
      auto secret = readFirstLine(value);
      if (!secret || secret->empty()) return "cannot read a secret from " + value;
      options.oidcClientSecret = *secret;
    } else if (name == "--oidc-name") {
      // Shown on the client's sign-in button: held to the rules of a person's name.
      auto shown = cleanName(value);
      if (!shown) return "--oidc-name needs a name of at most 32 characters without control characters";
      options.oidcName = *shown;
    } else if (name == "--owner-command") {
      // Only printed, but printed to a terminal: a plain command name.
      if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_./") != std::string::npos)
        return "--owner-command needs a command name: " + value;
      options.ownerCommand = value;
    } else if (name == "--oidc-ca-file") {
      if (!readFile(value)) return "cannot read " + value;
      options.oidcCaFile = value;
    } else {
      return "unknown option " + name;
    }
  }
  return checkOptions(options);
}

std::optional<std::string> checkOptions(const Options& options) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(options.address, ec);
  if (ec) return "invalid address: " + options.address;
  if (options.tlsCert.empty() != options.tlsKey.empty()) return "--tls-cert and --tls-key go together";
  if (options.tlsSelfSigned && !options.tlsCert.empty())
    return "choose either --tls-self-signed or --tls-cert/--tls-key";
  if (!options.names.empty() && !options.tls())
    return "--name names the server's certificate: give --tls-self-signed or --tls-cert FILE --tls-key FILE";
  // The certificate names what friends dial; "0.0.0.0" is nobody's address.
  if (options.tlsSelfSigned && options.names.empty() && address.is_unspecified())
    return "--tls-self-signed on " + options.address + " needs --name HOST_OR_IP: the name clients use";
  if (!options.tlsCert.empty() && options.names.empty() && options.origin.empty() && address.is_unspecified())
    return "--tls-cert on " + options.address +
           " leaves no address friends can use: give --name HOST (a name in the certificate) or --origin https://HOST:PORT";
  if (auto problem = checkOrigin(options)) return problem;
  if (options.tlsSelfSigned && options.data == ":memory:")
    return "--tls-self-signed keeps its certificate beside the data file; give --data FILE";
  // Sign-in tokens, connection keys and chat would cross the network readable by anyone on the way.
  if (!address.is_loopback() && !options.tls())
    return "refusing to listen on " + options.address +
           " without TLS: give --tls-cert FILE --tls-key FILE or --tls-self-signed";
  if (!options.turnUrls.empty() && options.turnSecret.empty()) return "--turn needs --turn-secret-file";
  if (options.turnUrls.empty() && !options.turnSecret.empty()) return "--turn-secret-file needs at least one --turn";
  return checkOidc(options);
}

std::string dataFilePath(const Options& options) {
  if (options.data.empty()) return defaultDataFile();
  if (options.data == ":memory:") return options.data;
  namespace fs = std::filesystem;
  fs::path folder = fs::path(options.data).parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::exists(folder, ec)) {
    if (!fs::create_directories(folder, ec) && ec)
      throw std::runtime_error("cannot make the folder of " + options.data + ": " + ec.message() + "; " +
                               folderAdvice(folder.string()));
    // It holds the data file and its journals, the certificate's key too.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return options.data;
}

std::string defaultDataFile() {
  namespace fs = std::filesystem;
  fs::path folder;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    folder = fs::path(xdg) / "zemlor";
  else if (const char* home = std::getenv("HOME"); home && *home)
    folder = fs::path(home) / ".local" / "share" / "zemlor";
  std::error_code ec;
  if (!folder.empty() && (fs::create_directories(folder, ec), !ec || fs::is_directory(folder))) {
    // Only the owner may look inside: the folder holds the data file and its journals.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return (folder / kDataFileName).string();
  }
  return kDataFileName;
}

}  // namespace zemlor::server
