#include "invite.h"

#include "tls.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <stdexcept>

namespace zemlor::server {

namespace json = boost::json;

namespace {

// Host and port as a client dials them: the host lower-cased, the scheme's port when none is written.
std::string dialled(const boost::urls::url_view& url) {
  std::string port = url.has_port() ? std::string(url.port()) : url.scheme() == "http" || url.scheme() == "ws" ? "80" : "443";
  std::string host;
  for (char c : url.encoded_host()) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host + ":" + port;
}

}  // namespace

std::string inviteFile(const Options& options, const std::string& givenUrl, const std::string& invitation) {
  // Friends reach the server across the network, where only TLS keeps their tokens theirs.
  auto files = certificateFiles(options);
  if (!files)
    throw std::runtime_error("an invite needs the server's TLS options: --tls-cert FILE --tls-key FILE or --tls-self-signed");
  std::string certificate = readTextFile(files->certificate);
  if (auto problem = checkOriginCertificate(options, certificate)) throw std::runtime_error(*problem);

  auto parsed = boost::urls::parse_uri(givenUrl);
  if (!givenUrl.empty() && (!parsed || parsed->scheme_id() != boost::urls::scheme::wss || parsed->host_address().empty() ||
                            parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()))
    throw std::runtime_error("--url needs wss://HOST:PORT" + options.path);
  // With --port 0 the port is the server's choice: only a given URL can tell it.
  unsigned short port = options.port;
  if (port == 0 && options.origin.empty()) {
    if (givenUrl.empty() || !parsed->has_port())
      throw std::runtime_error("an invite needs the port friends dial: give the server's --port (or --origin)");
    port = parsed->port_number();
  }
  std::string website = publicOrigin(options, port);
  std::string url = givenUrl.empty() ? publicChatUrl(options, port) : givenUrl;
  parsed = boost::urls::parse_uri(url);
  if (parsed->path() != options.path)
    throw std::runtime_error("the URL's path must be the server's chat path, " + options.path);
  // The client trusts the website only at the chat's host and port, and the
  // website's Origin checks only its own: the two must be one.
  auto origin = boost::urls::parse_absolute_uri(website);
  if (!origin || dialled(*parsed) != dialled(*origin))
    throw std::runtime_error("--url " + url + " is not at the server's public origin " + website +
                             ": leave --url out, or set --origin (or --name and --port) to match it");
  std::string host = parsed->host();
  if (!certificateNames(certificate, host))
    throw std::runtime_error(files->certificate + " does not name " + host +
                             (options.tlsSelfSigned ? "; give it with --name" : ""));

  json::object file{{"url", url}};
  if (!options.key.empty()) file["token"] = options.key;
  // A self-signed certificate is trusted only because the file pins it; a
  // certificate from an authority is checked against the system's roots.
  if (options.tlsSelfSigned) file["certificate"] = certificate;
  file["website"] = website;
  if (std::string provider = providerName(options); !provider.empty()) file["provider"] = provider;
  if (!invitation.empty()) file["invitation"] = invitation;
  return json::serialize(file) + "\n";
}

}  // namespace zemlor::server
