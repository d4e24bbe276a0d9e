// A server you can host: TLS on the one port with certificates made at run
// time, the invite file, and TURN credentials, through real TLS clients on
// loopback.
#include "admin.h"
#include "harness.h"
#include "invite.h"
#include "test_certificates.h"
#include "tls.h"
#include "turn.h"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace ztest;
namespace fs = std::filesystem;
namespace ssl = asio::ssl;
using zemlor::server::Options;

namespace {

// Checks hosting from outside: servers run on loopback with certificates made during the test, and
// real TLS clients, parsed arguments, invite files and the server's own command line show what an
// owner and a friend would see. Most tests build an `Options`, start a `RunningServer` and compare
// what a `TlsLink` meets with the files on disk. The invite and the server share state through the
// data file's folder, where the self-signed certificate lives, so tests use a fresh `TempFolder`
// and reuse its path when a certificate or invitation has to carry over. Table-driven tests look
// for a fragment of the error text, which ties a refusal to its cause.
constexpr const char* kToken = "token-ann-0123456789abcdef0123456789";

std::string readText(const std::string& path) { return zemlor::server::readTextFile(path); }

std::string lowerAsciiCopy(std::string text) {
  // `tolower` is undefined for negative values, so the byte goes through `unsigned char` first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// SHA-256 of the certificate's DER form, in hex.
std::string fingerprint(X509* certificate) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), digest, &length);
  std::string hex;
  // High half first, two digits a byte: 0xA7 gives "a7", so 32 bytes make 64 digits.
  for (unsigned i = 0; i < length; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  return hex;
}

std::string fingerprint(const std::string& pem) {
  // The BIO reads straight from `pem` without copying, so the text must outlive it; it does, as
  // the BIO is freed below.
  BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reads only the first certificate of the text, which in a chain file is the server's own.
  X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
  BIO_free(memory);
  // Text that holds no certificate gives an empty print, which cannot equal a real one.
  if (!certificate) return "";
  std::string print = fingerprint(certificate);
  X509_free(certificate);
  return print;
}

// A TLS link to 127.0.0.1:port that trusts only `roots` and checks the name.
struct TlsLink {
  // Order matters: the stream refers to the two members before it, so they must be built first and
  // destroyed last.
  asio::io_context ioc;
  ssl::context context{ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream{ioc, context};
  std::string peerFingerprint;

  // Connects and completes the handshake, or throws; a constructed link is ready for `request()`.
  TlsLink(unsigned short port, const std::string& roots) {
    // These roots are the only ones loaded, so the system's own authorities play no part. A
    // self-signed certificate can be passed as its own root.
    context.add_certificate_authority(asio::buffer(roots));
    stream.set_verify_mode(ssl::verify_peer);
    // Both checks must be in place before the handshake, where they are applied. The name is an
    // address here, so the certificate has to list it as an IP entry.
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    bool done = false;
    beast::error_code ec;
    beast::get_lowest_layer(stream).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  [&](beast::error_code e) { ec = e, done = true; });
    if (!runUntil(ioc, [&] { return done; }) || ec) throw std::runtime_error("cannot connect");
    done = false;
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e, done = true; });
    // A certificate that fails the chain or name check ends here too, so a test that gets a link
    // has also proved the certificate acceptable.
    if (!runUntil(ioc, [&] { return done; }) || ec) throw std::runtime_error("TLS handshake failed: " + ec.message());
    // `get1` hands over a reference of our own, which the `X509_free` below gives back.
    X509* peer = SSL_get1_peer_certificate(stream.native_handle());
    peerFingerprint = fingerprint(peer);
    X509_free(peer);
  }

  // May be called repeatedly on one link: HTTP/1.1 keeps the connection open unless a side asks to
  // close it.
  Reply request(http::verb verb, const std::string& target, const Headers& headers = {}, const std::string& body = "") {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Picks the stream template from the harness, which also sets the content length and throws
    // when no answer comes in time.
    return exchange(ioc, stream, request);
  }
};

// The first event of a chat connection over wss on the same port.
json::object firstChatEvent(unsigned short port, const std::string& roots) {
  // Declared before the WebSocket, which only borrows its stream, so the link is destroyed last.
  TlsLink link(port, roots);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(link.stream);
  // The session token travels as a header of the upgrade request, so it has to be set before the
  // handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set("X-Zemlor-Session", kToken); }));
  bool done = false;
  beast::error_code ec;
  ws.async_handshake("127.0.0.1", "/ws/account", [&](beast::error_code e) { ec = e, done = true; });
  if (!runUntil(link.ioc, [&] { return done; }) || ec) throw std::runtime_error("upgrade failed: " + ec.message());
  beast::flat_buffer buffer;
  done = false;
  ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!runUntil(link.ioc, [&] { return done; }) || ec) throw std::runtime_error("no event");
  return json::parse(beast::buffers_to_string(buffer.data())).as_object();
}

Options tlsOptions(const TempFolder& folder) {
  // A real file rather than the in-memory default, because the certificate and key paths are
  // derived from the data file's path.
  Options options = testOptions(folder.file("chat.sqlite"));
  options.tlsSelfSigned = true;
  // Gives the server a known token for one person, so that a test can open a chat connection
  // without signing in.
  options.devTokens = {{"ann@example.com", kToken}};
  return options;
}

TEST(Tls, SelfSignedCertificateIsMadeOnceAndKeptAcrossRestarts) {
  TempFolder folder;
  Options options = tlsOptions(folder);
  options.names = {"127.0.0.1", "chat.example.org"};
  // Only computes where the files belong; the server's start creates them, so reading comes after
  // it.
  auto files = zemlor::server::selfSignedFiles(options.data);
  std::string first;
  {
    RunningServer server(options);
    first = readText(files.certificate);
    // The certificate on disk is the client's only root, so the link succeeds only if the server
    // presents something that it vouches for. Comparing prints then shows it is that very
    // certificate.
    EXPECT_EQ(TlsLink(server.port(), first).peerFingerprint, fingerprint(first));
    EXPECT_TRUE(server.origin().starts_with("https://127.0.0.1:"));
  }
  struct stat key {};
  ASSERT_EQ(::stat(files.key.c_str(), &key), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_TRUE(zemlor::server::certificateNames(first, "chat.example.org"));
  EXPECT_FALSE(zemlor::server::certificateNames(first, "other.example.org"));

  {
    // The first server is gone by now, as its block has ended, so this is a true restart on the
    // same data file.
    RunningServer again(options);
    EXPECT_EQ(readText(files.certificate), first);
    EXPECT_EQ(TlsLink(again.port(), first).peerFingerprint, fingerprint(first));
  }

  // A name the kept certificate lacks is refused rather than silently ignored.
  options.names.push_back("new.example.org");
  // The constructor itself must throw: no `listen()` is called, so a bad configuration is caught
  // before a port is taken.
  try {
    zemlor::server::Server refused(options);
    ADD_FAILURE() << "a name missing from the certificate was accepted";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("does not name new.example.org"), std::string::npos) << failure.what();
  }
}

// Another user who can write the data file's folder plants a link where the
// new key is written first: the key must not land in the link's target.
TEST(Tls, ThePrivateKeyIsNeverWrittenThroughAPlantedLink) {
  TempFolder folder;
  auto files = zemlor::server::selfSignedFiles(folder.file("chat.sqlite"));
  std::string target = folder.file("attacker-reads-this", "nothing yet\n");
  // Two temporary names are covered, each made by adding a suffix to the key's path. Both links
  // lead to the one target, so a write through either would change its text.
  for (const char* planted : {".new", ".tmp"}) fs::create_symlink(target, files.key + planted);
  zemlor::server::ensureSelfSigned(files, {"127.0.0.1"});
  EXPECT_EQ(readText(target), "nothing yet\n");
  // Also false when there is no file, which is why the `stat` below must succeed as well.
  EXPECT_FALSE(fs::is_symlink(files.key));
  struct stat key {};
  ASSERT_EQ(::stat(files.key.c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  // Shows that a key was really written; an empty file with the right mode would pass the checks
  // above.
  EXPECT_NE(readText(files.key).find("PRIVATE KEY"), std::string::npos);
}

TEST(Tls, WssAndHttpsShareOnePortWithAGivenChain) {
  TempFolder folder;
  zemlor::testing::TestCa root("Hosting test root");
  // Two levels on purpose: the client will know only the root, so the server has to send the
  // intermediate along with the leaf for the check to succeed.
  auto leaf = root.intermediate("Hosting test intermediate").issue({"IP:127.0.0.1"});
  Options options = testOptions();
  options.tlsCert = folder.file("chain.pem", leaf.certificatePem);
  options.tlsKey = folder.file("key.pem", leaf.keyPem);
  options.devTokens = {{"ann@example.com", kToken}};
  RunningServer server(options);

  // Given the root alone, not the chain, so a server that sent just its leaf would fail in this
  // constructor.
  TlsLink website(server.port(), root.certificatePem());
  // The stand-in form is for a plain loopback origin only; TLS serves the desktop API.
  EXPECT_EQ(website.request(http::verb::get, "/register").status, 404u);
  // The right origin with an unknown token, so the 401 comes from the token check.
  Reply logout = website.request(http::verb::post, "/api/desktop/logout",
                                 {{"Origin", server.origin()}, {"Authorization", "Bearer unknown"}});
  EXPECT_EQ(logout.status, 401u);  // the same connection goes on after an answer

  // Opens a second connection to the same port, this time upgraded to a WebSocket inside TLS.
  EXPECT_EQ(text(firstChatEvent(server.port(), root.certificatePem()), "type"), "state");
  // Nothing is served in the clear on a TLS port.
  EXPECT_THROW(httpRequest(server.port(), http::verb::get, "/register"), std::runtime_error);
}

TEST(Tls, CertificateFilesThatCannotBeUsedStopTheStart) {
  TempFolder folder;
  zemlor::testing::TestCa root("Hosting test root");
  auto one = root.issue({"IP:127.0.0.1"});
  // Same name, separate issue: the pair differs in key, not in what it claims to be.
  auto other = root.issue({"IP:127.0.0.1"});
  // `file()` writes only when given text, so "none.pem" is a path to nothing. The first row
  // creates "key.pem", and the last row reuses it by naming it without text; moving the rows would
  // break that.
  struct Case {
    const char* what;
    std::string certificate, key, expected;
  } cases[] = {
      {"missing certificate", folder.file("none.pem"), folder.file("key.pem", one.keyPem), "certificate chain"},
      {"key of another certificate", folder.file("cert.pem", one.certificatePem),
       folder.file("other-key.pem", other.keyPem), "private key"},
      {"not PEM", folder.file("junk.pem", "junk"), folder.file("key.pem"), "certificate chain"},
  };
  for (const auto& c : cases) {
    Options options = testOptions();
    options.tlsCert = c.certificate;
    options.tlsKey = c.key;
    try {
      // Never reaches `listen()`: unusable files have to be found while the server is being built.
      zemlor::server::Server server(options);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.expected), std::string::npos) << c.what << ": " << failure.what();
    }
  }
}

// Argument checks only: nothing here binds an address outside the loopback range.
TEST(Options, AddressesTlsTurnAndOpenIdAreCheckedTogether) {
  TempFolder folder;
  // Ends in a newline, as an editor would leave it; the checks at the end expect it stripped.
  std::string secret = folder.file("turn-secret", "s3cret\n");
  std::string issuer = "https://id.example.org";
  // Rows with an empty `error` must be accepted. Those naming c.pem and k.pem rely on parsing not
  // to open certificate files, since the test never creates them; secret files are read at once,
  // so these do exist unless the row is about a missing one.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of the error text; empty when accepted
  } cases[] = {
      {{"--address", "0.0.0.0"}, "refusing to listen on 0.0.0.0 without TLS"},
      {{"--address", "192.0.2.10"}, "without TLS"},
      {{"--address", "::"}, "without TLS"},
      {{"--address", "127.0.0.2"}, ""},
      {{"--address", "::1"}, ""},
      {{"--address", "0.0.0.0", "--tls-self-signed", "--name", "chat.example.org"}, ""},
      {{"--address", "0.0.0.0", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--name", "chat.example.org"}, ""},
      {{"--address", "0.0.0.0", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--origin", "https://chat.example.org"}, ""},
      {{"--address", "0.0.0.0", "--tls-self-signed"}, "needs --name"},
      {{"--tls-cert", "c.pem"}, "go together"},
      {{"--tls-self-signed", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, "either"},
      {{"--name", "chat.example.org"}, "--tls-self-signed"},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--name", "chat.example.org"}, ""},
      {{"--tls-self-signed", "--data", ":memory:"}, "give --data FILE"},
      {{"--tls-self-signed", "--name", "a,DNS:b"}, "--name needs"},
      {{"--tls-self-signed", "--name", "[::1]"}, ""},
      {{"--turn", "turn:127.0.0.1:3478"}, "--turn needs --turn-secret-file"},
      {{"--turn-secret-file", secret}, "needs at least one --turn"},
      {{"--turn", "stun:127.0.0.1:3478", "--turn-secret-file", secret}, "turn: or turns:"},
      {{"--turn", "turn:127.0.0.1:3478?transport=udp", "--turn-secret-file", secret}, ""},
      {{"--turn", "turn:127.0.0.1", "--turn-secret-file", folder.file("missing")}, "cannot read a secret"},
      {{"--address", "nonsense"}, "invalid address"},
      {{"--oidc-issuer", issuer, "--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret}, ""},
      {{"--oidc-issuer", issuer, "--oidc-client-id", "zemlor"}, "go together"},
      {{"--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret}, "go together"},
      {{"--oidc-issuer", "http://id.example.org", "--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret},
       "https://"},
      {{"--oidc-issuer", issuer + "?tenant=1", "--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret},
       "without query"},
      {{"--oidc-issuer", issuer, "--oidc-client-id", "zemlor", "--oidc-client-secret-file", folder.file("missing")},
       "cannot read a secret"},
      {{"--oidc-ca-file", secret}, "--oidc-ca-file needs --oidc-issuer"},
      {{"--oidc-name", "Google"}, "--oidc-name needs --oidc-issuer"},
      {{"--oidc-issuer", issuer, "--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret, "--oidc-name",
        "Вход\nдля своих"},
       "without control characters"},
      {{"--oidc-issuer", issuer, "--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret, "--oidc-name",
        std::string(33, 'x')},
       "at most 32"},
      {{"--owner-command", "zemlor-host\x1b[2J"}, "--owner-command needs a command name"},
      {{"--owner-command", "zemlor-host"}, ""},
      // An empty key would admit everyone, as an empty TURN secret would hand out credentials.
      {{"--key-file", folder.file("empty-key", "\nsecond line\n")}, "cannot read a key"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that a setting from one row cannot satisfy or upset the next.
    Options options;
    auto error = zemlor::server::parseOptions(c.args, options);
    // As JSON, the arguments stay on one line and control characters are shown escaped in a
    // failure message.
    std::string label = json::serialize(json::value_from(c.args));
    if (c.error.empty()) {
      EXPECT_FALSE(error) << label << ": " << *error;
    } else {
      // Must be fatal, because the next line dereferences the error.
      ASSERT_TRUE(error) << label;
      EXPECT_NE(error->find(c.error), std::string::npos) << label << ": " << *error;
    }
  }
  // The secret comes from the first line of its file.
  Options options;
  // Both parses fill the same `options`; the second adds the OpenID settings to the TURN ones.
  ASSERT_FALSE(zemlor::server::parseOptions({"--turn", "turn:127.0.0.1", "--turn-secret-file", secret}, options));
  EXPECT_EQ(options.turnSecret, "s3cret");
  ASSERT_FALSE(zemlor::server::parseOptions(
      {"--oidc-issuer", issuer, "--oidc-client-id", "zemlor", "--oidc-client-secret-file", secret}, options));
  EXPECT_EQ(options.oidcClientSecret, "s3cret");
}

TEST(Invite, HoldsWhatAFriendNeeds) {
  TempFolder folder;
  Options options = tlsOptions(folder);
  options.key = "connection-key";
  // An invite written without a running server needs a fixed port; port 0 would name nothing a
  // friend could reach.
  options.port = 47999;
  std::string url = "wss://127.0.0.1:47999/ws";
  json::object file = json::parse(zemlor::server::inviteFile(options, url)).as_object();
  // The second call also has to find the certificate the first one made: a new one would make the
  // two files differ.
  EXPECT_EQ(json::parse(zemlor::server::inviteFile(options)), file);  // the URL defaults to the public one
  // Read only after `inviteFile()` has run, since that call creates the certificate.
  std::string certificate = readText(zemlor::server::selfSignedFiles(options.data).certificate);
  // Compares the whole object, so an extra member fails the test as surely as a missing one.
  EXPECT_EQ(file, (json::object{{"url", url},
                                {"token", "connection-key"},
                                {"certificate", certificate},
                                {"website", "https://127.0.0.1:47999"}}));
  // The same certificate the server then serves: an invite may come first.
  options.port = 0;
  RunningServer server(options);
  EXPECT_EQ(TlsLink(server.port(), certificate).peerFingerprint, fingerprint(certificate));

  // A certificate from an authority is not pinned; no key, no token.
  zemlor::testing::TestCa root("Hosting test root");
  auto leaf = root.issue({"DNS:chat.example.org"});
  Options issued = testOptions();
  issued.tlsCert = folder.file("chain.pem", leaf.certificatePem);
  issued.tlsKey = folder.file("key.pem", leaf.keyPem);
  issued.origin = "https://chat.example.org";
  // Port 443 is implied by the origin, so neither address carries a port.
  EXPECT_EQ(json::parse(zemlor::server::inviteFile(issued, "wss://chat.example.org/ws")),
            (json::object{{"url", "wss://chat.example.org/ws"}, {"website", "https://chat.example.org"}}));

  // The chat and the website are one host and port: the client trusts the
  // website only there, and the website takes POSTs only from its own origin.
  struct Refusal {
    std::string origin;
    std::string url;
    std::string error;
  } refusals[] = {
      {"https://chat.example.org", "ws://chat.example.org/ws", "wss://"},
      {"https://chat.example.org", "wss://chat.example.org/chat", "chat path"},
      {"https://chat.example.org", "wss://user@chat.example.org/ws", "wss://"},
      {"https://chat.example.org", "wss://other.example.org/ws", "public origin https://chat.example.org"},
      {"https://chat.example.org", "wss://chat.example.org:8443/ws", "--url"},
      {"https://www.example.org", "wss://chat.example.org/ws", "--origin"},
      {"https://other.example.org", "", "does not name other.example.org"},
  };
  for (const auto& r : refusals) {
    // Only the origin changes between rows; the certificate stays the one for chat.example.org.
    issued.origin = r.origin;
    try {
      zemlor::server::inviteFile(issued, r.url);
      ADD_FAILURE() << r.url << ": accepted";
    } catch (const std::runtime_error& failure) {
      EXPECT_NE(std::string(failure.what()).find(r.error), std::string::npos) << r.url << ": " << failure.what();
    }
  }
  EXPECT_THROW(zemlor::server::inviteFile(testOptions(), url), std::runtime_error);  // no TLS at all
}

// The client names the provider on its sign-in button, from the file.
TEST(Invite, NamesTheSignInProvider) {
  TempFolder folder;
  struct Case {
    std::string issuer, name, provider;  // provider: what the file says; empty: no member
  } cases[] = {
      {"", "", ""},
      {"https://accounts.google.com", "", "Google"},
      {"https://ID.Example.org/realms/friends", "", "id.example.org"},
      {"https://id.example.org", "Вход для своих", "Вход для своих"},
  };
  for (const auto& c : cases) {
    // The same folder serves all rows, so the certificate made for the first is kept for the rest.
    Options options = tlsOptions(folder);
    options.port = 47999;
    options.oidcIssuer = c.issuer;
    options.oidcName = c.name;
    json::object file = json::parse(zemlor::server::inviteFile(options)).as_object();
    if (c.provider.empty())
      EXPECT_FALSE(file.contains("provider")) << c.issuer;
    else
      EXPECT_EQ(ztest::text(file, "provider"), c.provider) << c.issuer;
  }
}

// The server's origin is the one the invite names, so the website takes the
// client's POSTs: with --name the public host is that name, not the address.
TEST(Invite, TheServerAndItsInviteShareOnePublicOrigin) {
  TempFolder folder;
  Options options = tlsOptions(folder);
  options.names = {"chat.example.org", "127.0.0.1"};
  RunningServer server(options);
  // The server was started on port 0, so the real port is known only now, and the invite has to
  // name it.
  options.port = server.port();
  json::object file = json::parse(zemlor::server::inviteFile(options)).as_object();
  std::string website = text(file, "website");
  EXPECT_EQ(website, "https://chat.example.org:" + std::to_string(server.port()));
  EXPECT_EQ(text(file, "url"), "wss://chat.example.org:" + std::to_string(server.port()) + "/ws");
  EXPECT_EQ(server.origin(), website);
  std::string certificate = text(file, "certificate");
  Reply logout = TlsLink(server.port(), certificate)
                     .request(http::verb::post, "/api/desktop/logout", {{"Origin", website}, {"Authorization", "Bearer x"}});
  EXPECT_EQ(logout.status, 401u) << logout.body;  // refused for the token, not for the origin

  // What the owner reads at start.
  std::string summary = server.summary();
  // Fragments rather than whole lines, so that the wording around them may change.
  for (std::string part : {"friends connect to " + text(file, "url"), std::string("certificate SHA-256 "),
                           std::string("invitations"), std::string("no TURN server")})
    EXPECT_NE(summary.find(part), std::string::npos) << part << " in " << summary;
  std::string print = fingerprint(certificate);
  // Skips the 8 characters of "SHA-256 " and takes 95: 32 bytes as 64 digits with 31 colons
  // between them.
  std::string shown = summary.substr(summary.find("SHA-256 ") + 8, 95);
  std::erase(shown, ':');
  // Letter case is levelled because the summary may print capitals while `fingerprint()` gives
  // small letters.
  EXPECT_EQ(lowerAsciiCopy(shown), print);
}

// The start-up lines name the command the owner types: the package's service
// says so with --owner-command, where `zemlor-server invite` would need every
// option of the service typed again.
TEST(Invite, TheStartUpLinesNameTheOwnersCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
  } cases[] = {
      {{}, "zemlor-server invite --person EMAIL"},
      {{"--owner-command", "zemlor-host"}, "zemlor-host invite --person EMAIL"},
  };
  for (const auto& c : cases) {
    // The row's arguments are parsed on top of the test defaults, so the server still takes a free
    // loopback port and keeps its data in memory.
    Options options = testOptions();
    ASSERT_FALSE(zemlor::server::parseOptions(c.args, options));
    RunningServer server(options);
    std::string summary = server.summary();
    // The prefix is the program's own name in both rows; only the command in brackets follows the
    // option.
    EXPECT_NE(summary.find("zemlor-server: sign-in: invitations (" + c.command + ")"), std::string::npos) << summary;
  }
}

// A data folder the server cannot make (here under a plain file, which stops
// root as well as anyone) is answered with the folder to create and its owner.
TEST(Options, AFolderForTheDataThatCannotBeMadeSaysWhatToCreate) {
  TempFolder folder;
  // The text "x" matters: without it `file()` would create nothing, and the folder could then be
  // made.
  std::string state = folder.file("not-a-folder", "x") + "/zemlor-server";
  Options options = testOptions(state + "/zemlor.db");
  // Taken from the effective user and group, so the expected command is right whoever runs the
  // tests.
  std::string owner = ::getpwuid(::geteuid())->pw_name, group = ::getgrgid(::getegid())->gr_name;
  try {
    zemlor::server::dataFilePath(options);
    ADD_FAILURE() << "a folder under a file was made";
  } catch (const std::runtime_error& failure) {
    // The command has to name the missing folder itself, not the data file inside it.
    EXPECT_NE(std::string(failure.what()).find("install -d -m 0700 -o " + owner + " -g " + group + " " + state),
              std::string::npos)
        << failure.what();
  }
}

// The owner's commands as typed at a terminal, under the usual umask 022.
struct OwnerRun {
  // Stays -1 for a command that did not exit normally, so it cannot be taken for success.
  int status = -1;
  std::string errors;
};

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

OwnerRun runOwnerCommand(const TempFolder& folder, const std::vector<std::string>& args, const std::string& output) {
  // With this umask a plainly created file would end up 0644, so a result of 0600 shows that the
  // command set the mode itself.
  std::string line = "umask 022 && " + shellQuoted(ZEMLOR_SERVER_BIN);
  for (const auto& arg : args) line += " " + shellQuoted(arg);
  std::string errors = folder.file("stderr");
  // The shell opens both files before the command starts and empties them, so `errors` holds the
  // output of this run alone.
  line += " > " + shellQuoted(output) + " 2> " + shellQuoted(errors);
  int status = std::system(line.c_str());
  // `system()` returns a wait status, from which the exit code has to be extracted.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(errors)};
}

unsigned modeOf(const std::string& path) {
  struct stat file {};
  // `lstat` looks at a link rather than its target, so a link left in place is not judged by the
  // file behind it. A missing file gives 0, which fails a comparison with 0600.
  return ::lstat(path.c_str(), &file) == 0 ? file.st_mode & 0777 : 0;
}

// An invite file holds the connection key: --output writes it for the owner
// alone, replacing a link planted in its place rather than writing through
// it; a redirect into a file others can read is warned about.
TEST(Invite, TheInviteFileIsTheOwnersAlone) {
  TempFolder folder;
  std::vector<std::string> server = {"--tls-self-signed", "--port", "47999", "--data", folder.file("chat.sqlite"),
                                     "--key", "connection-key-0123456789abcdef"};
  // Takes the arguments by value, since it puts the subcommand in front and the shared server
  // options behind them.
  auto invite = [&](std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), "invite");
    args.insert(args.end(), server.begin(), server.end());
    return runOwnerCommand(folder, args, output);
  };
  std::string quiet = folder.file("stdout");

  std::string anya = folder.file("anya.zemlor");
  OwnerRun written = invite({"--person", "anya@example.org", "--name", "Аня", "--output", anya}, quiet);
  ASSERT_EQ(written.status, 0) << written.errors;
  EXPECT_EQ(written.errors, "");
  EXPECT_EQ(modeOf(anya), 0600u);
  EXPECT_EQ(ztest::text(json::parse(readText(anya)).as_object(), "token"), "connection-key-0123456789abcdef");
  // With --output nothing goes to standard output, where the connection key could end up in a log.
  EXPECT_EQ(readText(quiet), "");

  std::string victim = folder.file("someone-elses", "nothing yet\n");
  std::string planted = folder.file("boris.zemlor");
  // The link stands where the invite is to be written; its target must keep its text while the
  // link gives way to a regular file.
  fs::create_symlink(victim, planted);
  ASSERT_EQ(invite({"--person", "boris@example.org", "--output", planted}, quiet).status, 0);
  EXPECT_EQ(readText(victim), "nothing yet\n");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(modeOf(planted), 0600u);

  std::string shared = folder.file("vera.zemlor");
  // Here the shell creates the file, at 0644 under the umask, before the command runs. The command
  // can only warn, and it still writes the invite and exits with 0.
  OwnerRun redirected = invite({"--person", "vera@example.org"}, shared);
  ASSERT_EQ(redirected.status, 0) << redirected.errors;
  EXPECT_NE(redirected.errors.find("warning: the invite goes to a file others on this machine can read"),
            std::string::npos)
      << redirected.errors;
  EXPECT_NE(readText(shared).find("\"invitation\""), std::string::npos);

  std::string own = folder.file("gleb.zemlor");
  ::close(::open(own.c_str(), O_CREAT | O_WRONLY, 0600));
  // A redirect into an existing file keeps its mode, 0600 here, so there is nothing to warn about.
  OwnerRun toOwnFile = invite({"--person", "gleb@example.org"}, own);
  ASSERT_EQ(toOwnFile.status, 0) << toOwnFile.errors;
  EXPECT_EQ(toOwnFile.errors, "");

  // Without --person the file carries no invitation: on a server without an
  // OpenID provider the owner is told it signs nobody in.
  OwnerRun keyless = invite({"--output", folder.file("everyone.zemlor")}, quiet);
  ASSERT_EQ(keyless.status, 0) << keyless.errors;
  EXPECT_NE(keyless.errors.find("signs nobody in: give --person EMAIL"), std::string::npos) << keyless.errors;

  // Uses the data file that the invites above were written for, but an address that none of them
  // named.
  OwnerRun nobody = runOwnerCommand(folder, {"uninvite", "nobody@example.org", "--data", folder.file("chat.sqlite"),
                                             "--owner-command", "zemlor-host"}, quiet);
  EXPECT_EQ(nobody.status, 1);
  // The message begins with the owner's command, so --owner-command reaches errors as well as the
  // start-up lines.
  EXPECT_EQ(nobody.errors, "zemlor-host uninvite: no invitation waits for nobody@example.org\n");
}

// A personal file for one friend carries an invitation, which the website of
// the server with the same data file trades for a sign-in token once.
TEST(Invite, APersonalFileCarriesAnInvitationThatSignsThemInOnce) {
  TempFolder folder;
  Options options = tlsOptions(folder);
  options.port = 47999;
  // The address has spaces around it and capitals, which must not get it refused.
  std::string written = zemlor::server::invitePerson(options, {" Dan@Example.com ", "Дэн", std::chrono::days(7)}, "");
  json::object file = json::parse(written).as_object();
  std::vector<std::string> members;
  for (const auto& member : file) members.emplace_back(member.key());
  // The vector fixes the order of the members too. No connection key is set, so there is no
  // "token".
  EXPECT_EQ(members, (std::vector<std::string>{"url", "certificate", "website", "invitation"}));
  std::string invitation = ztest::text(file, "invitation");
  // 43 characters is the length of 32 bytes in base64url without padding; the next check holds the
  // text to that alphabet.
  EXPECT_EQ(invitation.size(), 43u);
  EXPECT_EQ(invitation.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  options.port = 0;
  // Started on the same data file after the invitation was written, so it must have been stored
  // there and not just in memory.
  RunningServer server(options);
  std::string certificate = ztest::text(file, "certificate");
  std::string body = json::serialize(json::object{{"invitation", invitation}});
  Reply redeemed = TlsLink(server.port(), certificate)
                       .request(http::verb::post, "/api/desktop/redeem", {{"Origin", server.origin()}}, body);
  ASSERT_EQ(redeemed.status, 200u) << redeemed.body;
  EXPECT_EQ(json::parse(redeemed.body).at("token").as_string().size(), 43u);
  // The same body over a new connection: only the earlier use can make the answer differ.
  Reply again = TlsLink(server.port(), certificate)
                    .request(http::verb::post, "/api/desktop/redeem", {{"Origin", server.origin()}}, body);
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(json::parse(again.body), (json::object{{"error", "invitation refused"}}));

  // Each row spoils one field and expects the option that sets it to be named. The name in the
  // second begins with a right-to-left override, an invisible character that changes how text is
  // displayed.
  struct Refusal {
    zemlor::server::PersonInvitation person;
    std::string error;
  } refusals[] = {
      {{"not-an-address", "", std::chrono::days(7)}, "--person"},
      {{"eve@example.com", "\u202Eevil", std::chrono::days(7)}, "--name"},
      {{"eve@example.com", "", std::chrono::days(0)}, "--valid"},
  };
  for (const auto& r : refusals) {
    try {
      zemlor::server::invitePerson(options, r.person, "");
      ADD_FAILURE() << r.error << ": accepted";
    } catch (const std::runtime_error& failure) {
      EXPECT_NE(std::string(failure.what()).find(r.error), std::string::npos) << failure.what();
    }
  }
}

// Setups where the website and the invite would name different origins, or
// where friends have no usable address, stop the start and the invite with a
// text that names the option to set.
TEST(Options, StartsWithoutAUsablePublicOriginAreRefused) {
  TempFolder folder;
  zemlor::testing::TestCa root("Hosting test root");
  // Names the loopback address only, so a row that asks for a public host name finds it missing
  // from the certificate.
  auto leaf = root.issue({"IP:127.0.0.1"});
  std::string cert = folder.file("chain.pem", leaf.certificatePem), key = folder.file("key.pem", leaf.keyPem);
  std::string data = folder.file("chat.sqlite");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--address", "0.0.0.0", "--tls-cert", cert, "--tls-key", key}, "--name HOST"},
      {{"--key-file", folder.file("empty-key", "\n")}, "cannot read a key"},
      {{"--origin", "http://chat.example.org"}, "https://"},
      {{"--origin", "https://chat.example.org/chat"}, "--origin"},
      {{"--tls-self-signed", "--data", data, "--origin", "http://127.0.0.1:8080"}, "give https://"},
      {{"--tls-self-signed", "--data", data, "--name", "127.0.0.1", "--origin", "https://chat.example.org"},
       "--name chat.example.org"},
      {{"--tls-cert", cert, "--tls-key", key, "--name", "chat.example.org"}, "does not name chat.example.org"},
  };
  for (const auto& c : cases) {
    std::string label = json::serialize(json::value_from(c.args));
    std::vector<std::string> args = c.args;
    // A fixed port, so that the invite can be written without a server running.
    args.insert(args.end(), {"--port", "8443"});
    Options options;
    // Some rows are already refused by the argument check, and that is enough. The others must be
    // refused by both steps below.
    if (auto error = zemlor::server::parseOptions(args, options)) {
      EXPECT_NE(error->find(c.error), std::string::npos) << label << ": " << *error;
      continue;
    }
    // Both steps have to give the same reason, so an owner gets the same advice whichever they try
    // first.
    for (const char* step : {"start", "invite"}) {
      try {
        if (std::string(step) == "start") zemlor::server::Server server(options);
        else zemlor::server::inviteFile(options);
        ADD_FAILURE() << label << ": " << step << " accepted";
      } catch (const std::runtime_error& failure) {
        EXPECT_NE(std::string(failure.what()).find(c.error), std::string::npos) << label << " " << step << ": " << failure.what();
      }
    }
  }
}

TEST(Turn, CredentialsFollowTheSharedSecretScheme) {
  // Reference value: printf '1700000000:42' | openssl dgst -sha1 -hmac north-wind-secret -binary | base64
  auto credential = zemlor::server::turnCredential("north-wind-secret", 42, 1700000000);
  // The username joins the expiry time and the user's number with a colon. The credential is the
  // HMAC-SHA1 of that text under the secret, 20 bytes, which base64 turns into 28 characters.
  EXPECT_EQ(credential.username, "1700000000:42");
  EXPECT_EQ(credential.credential, "9lDoAQlwHxoa/wfhM1Jkq9JVkc8=");
}

TEST(Turn, EverySnapshotComesWithFreshCredentials) {
  Options options = testOptions();
  options.ice = json::parse(R"([{"urls":["stun:127.0.0.1:3478"]}])").as_array();
  options.turnUrls = {"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp"};
  options.turnSecret = "north-wind-secret";
  options.devTokens = {{"ann@example.com", kToken}, {"bob@example.com", "token-bob-0123456789abcdef0123456789"}};
  RunningServer server(options);
  auto open = [&](const std::string& token) {
    auto handshake = Client::open(server.port(), "/ws/account", {{"X-Zemlor-Session", token}});
    if (!handshake.client) throw std::runtime_error("refused");
    // The explicit move is needed: a member of a local is not moved from on return, and a
    // `unique_ptr` cannot be copied.
    return std::move(handshake.client);
  };
  auto ann = open(kToken);
  // On connecting, the state comes first and the credentials after it; on a later change the order
  // is reversed.
  EXPECT_EQ(text(ann->next(), "type"), "state");
  // A failed ASSERT leaves only this lambda, not the test around it.
  auto checkIce = [&](const json::object& event) {
    const json::array& servers = list(event, "servers");
    ASSERT_EQ(servers.size(), 2u);
    // The configured server must pass through unchanged and stay in front of the generated TURN
    // entry.
    EXPECT_EQ(servers[0], options.ice[0]);
    const json::object& turn = servers[1].as_object();
    EXPECT_EQ(turn.at("urls"), (json::array{"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp"}));
    std::string username = text(turn, "username");
    auto colon = username.find(':');
    ASSERT_NE(colon, std::string::npos) << username;
    std::int64_t expiry = std::stoll(username.substr(0, colon));
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    // Twelve hours is 43200 seconds; a minute's leeway covers the time between issue and check.
    EXPECT_NEAR(static_cast<double>(expiry - now), 12 * 3600.0, 60.0);
    // The user's number is not known to the test, so it is read back from the username, and the
    // credential is recomputed from the two parts.
    auto expected = zemlor::server::turnCredential("north-wind-secret", std::stoll(username.substr(colon + 1)), expiry);
    EXPECT_EQ(text(turn, "credential"), expected.credential);
  };
  json::object first = ann->next();
  ASSERT_EQ(text(first, "type"), "ice");
  checkIce(first);

  // Bob's friend request changes Ann's snapshot: fresh credentials come first.
  auto bob = open("token-bob-0123456789abcdef0123456789");
  bob->send(json::object{{"type", "friend"}, {"email", "ann@example.com"}});
  // Plain `next()` rather than `until()`, which would skip events and so hide a state that came
  // before its credentials.
  json::object refreshed = ann->next();
  ASSERT_EQ(text(refreshed, "type"), "ice");
  checkIce(refreshed);
  EXPECT_EQ(text(ann->next(), "type"), "state");
}

}  // namespace
