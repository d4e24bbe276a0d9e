#include "link/dial.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <map>
#include <vector>

#include "common/form.h"
#include "common/refusal.h"
#include "link/loopback.h"

namespace zemlor {

const Error ErrSignInRequired{"Требуется вход через Google"};
const Error ErrAccessWithdrawn{"Доступ к этому серверу отозван. Попросите у хозяина сервера новое приглашение."};
const Error ErrStaleCertificate{
    "Сертификат сервера не совпадает с файлом приглашения. Попросите у хозяина сервера новый файл приглашения."};

namespace {

const char* const kInvalidAddress = "Некорректный адрес сервера";
const char* const kWssRequired = "Для удалённого сервера требуется WSS";
const char* const kInvalidCertificate = "Некорректный сертификат сервера";
const char* const kKeyRejected = "Сервер отклонил ключ подключения";

// The URL's query with "name" set to the display name, keys in ascending
// byte order (std::string compares bytes as unsigned).
std::string queryWithName(std::string_view rawQuery, const std::string& name) {
  std::map<std::string, std::vector<std::string>> values;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t equals = pair.find('=');
    std::string key, value;
    if (!formDecode(pair.substr(0, equals), key)) continue;
    if (equals != std::string_view::npos && !formDecode(pair.substr(equals + 1), value)) continue;
    values[key].push_back(value);
  }
  values["name"] = {name};

  std::string query;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!query.empty()) query += '&';
      query += formEncode(key) + "=" + formEncode(value);
    }
  }
  return query;
}

// The DER bytes of one PEM block when it is a certificate that parses.
std::optional<std::string> certificateOf(std::string_view block) {
  std::optional<std::string> der;
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (bio && PEM_read_bio(bio, &type, &header, &data, &length) == 1 && std::string_view(type) == "CERTIFICATE") {
    const unsigned char* cursor = data;
    if (X509* certificate = d2i_X509(nullptr, &cursor, length)) {
      der.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      X509_free(certificate);
    }
  }
  OPENSSL_free(type);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  // A damaged block leaves its reasons on this thread's error queue, where a
  // later TLS handshake on the thread would find them.
  ERR_clear_error();
  return der;
}

}  // namespace

DialTarget serverEndpoint(const std::string& url, const std::string& name) {
  // The query is taken apart pair by pair below, where a broken pair is
  // dropped; so it must not fail the parse of the rest of the URL.
  std::size_t fragment = std::min(url.find('#'), url.size());
  std::size_t query = std::min(url.find('?'), fragment);
  std::string_view rawQuery = std::string_view(url).substr(std::min(query + 1, fragment), fragment - std::min(query + 1, fragment));
  std::string withoutQuery = url.substr(0, query) + url.substr(fragment);
  auto parsed = boost::urls::parse_uri(withoutQuery);
  if (!parsed) return {{}, Error(kInvalidAddress)};
  const boost::urls::url_view& u = *parsed;
  std::string host = u.host_address();
  std::string path(u.encoded_path());
  bool pathAfterAuthority = path.empty() || path.front() == '/';  // else a port that is no number
  if (host.empty() || u.has_userinfo() || !pathAfterAuthority) return {{}, Error(kInvalidAddress)};
  // The host arrives percent-decoded. No host name holds a control character
  // or a space, and a NUL would cut the name the certificate is checked against.
  if (std::ranges::any_of(host, [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return {{}, Error(kInvalidAddress)};

  Endpoint endpoint;
  switch (u.scheme_id()) {
    case boost::urls::scheme::wss:
      endpoint.tls = true;
      break;
    case boost::urls::scheme::ws:
      if (!isLoopbackIpLiteral(host)) return {{}, Error(kWssRequired)};
      break;
    default:
      return {{}, Error(kWssRequired)};
  }
  endpoint.host = host;
  endpoint.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (endpoint.tls ? "443" : "80");
  endpoint.hostHeader = std::string(u.encoded_host_and_port());

  if (!path.empty() && path.back() == '/') path.pop_back();
  endpoint.target = path + "/account?" + queryWithName(rawQuery, name);
  return {endpoint, {}};
}

// Each block, from its BEGIN line through its END line, is read on its own,
// so a damaged block costs only itself; a BEGIN line whose block never ends
// before the next BEGIN is skipped.
TrustedRoots readCertificates(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  TrustedRoots roots;
  for (std::size_t begin = pem.find(kBegin); begin != std::string::npos;) {
    const std::size_t next = pem.find(kBegin, begin + kBegin.size());
    const std::size_t end = pem.find(kEnd, begin);
    if (end == std::string::npos || end > next) {
      begin = next;
      continue;
    }
    const std::size_t blockEnd = std::min(pem.find('\n', end), pem.size());
    if (auto der = certificateOf(std::string_view(pem).substr(begin, blockEnd - begin))) roots.push_back(*der);
    begin = pem.find(kBegin, blockEnd);
  }
  return roots;
}

Result<std::shared_ptr<Connection>> dial(const Context& ctx, const std::string& url, const std::string& connectionKey,
                                         const std::string& certificate, const std::string& name,
                                         const std::string& signInToken, const LinkDeadlines& deadlines) {
  DialTarget target = serverEndpoint(url, name);
  if (target.error) return {nullptr, target.error};

  TrustedRoots roots;
  if (!certificate.empty()) {
    roots = readCertificates(certificate);
    if (roots.empty()) return {nullptr, Error(kInvalidCertificate)};
  }
  if (!target.endpoint.tls) roots.clear();  // read and checked, but plain ws has no use for them

  Opened opened = openConnection(ctx, target.endpoint, roots, {signInToken, connectionKey}, deadlines);
  if (opened.connection) return {opened.connection, {}};
  if (opened.refusedStatus == 401)
    return {nullptr, opened.refusal == kRefusalWithdrawn ? ErrAccessWithdrawn : ErrSignInRequired};
  if (opened.refusedStatus == 403) return {nullptr, Error(kKeyRejected)};
  if (opened.certificateRejected && !roots.empty()) return {nullptr, ErrStaleCertificate};
  return {nullptr, Error(kDialFailed)};
}

}  // namespace zemlor
