#include "invite.h"

#include "tls.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <stdexcept>

namespace zemlor::server {

namespace json = boost::json;

std::string inviteFile(const Options& options, const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::wss || parsed->host_address().empty() ||
      parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
    throw std::runtime_error("--url needs wss://HOST:PORT" + options.path);
  if (parsed->path() != options.path)
    throw std::runtime_error("the URL's path must be the server's chat path, " + options.path);
  // Friends reach the server across the network, where only TLS keeps their tokens theirs.
  auto files = certificateFiles(options);
  if (!files)
    throw std::runtime_error("an invite needs the server's TLS options: --tls-cert FILE --tls-key FILE or --tls-self-signed");
  std::string certificate = readTextFile(files->certificate);
  std::string host = parsed->host();
  if (!certificateNames(certificate, host))
    throw std::runtime_error(files->certificate + " does not name " + host +
                             (options.tlsSelfSigned ? "; give it with --name" : ""));

  json::object file{{"url", url}};
  if (!options.key.empty()) file["token"] = options.key;
  // A self-signed certificate is trusted only because the file pins it; a
  // certificate from an authority is checked against the system's roots.
  if (options.tlsSelfSigned) file["certificate"] = certificate;
  file["website"] = options.origin.empty() ? "https://" + std::string(parsed->encoded_host_and_port()) : options.origin;
  return json::serialize(file) + "\n";
}

}  // namespace zemlor::server
