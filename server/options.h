// Command-line options of zemlor-server.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zemlor::server {

struct Options {
  std::string address = "127.0.0.1";  // loopback unless told otherwise
  unsigned short port = 47931;
  std::string path = "/ws";            // the chat endpoint is this plus "/account"
  std::string origin;                  // website origin browsers and friends use; empty: see publicOrigin()
  std::string data;                    // SQLite file; ":memory:" keeps nothing
  std::string key;                     // connection key; empty admits every client
  boost::json::array ice;              // ICE servers handed to every client
  std::vector<std::pair<std::string, std::string>> devTokens;  // e-mail, token

  // TLS on the one port: a certificate chain and key in PEM files, or a
  // self-signed certificate kept beside the data file, naming `names` (DNS
  // names or IP literals; empty: the listening address). The first name is
  // also the host friends dial when no --origin is given.
  std::string tlsCert;
  std::string tlsKey;
  bool tlsSelfSigned = false;
  std::vector<std::string> names;
  bool tls() const { return tlsSelfSigned || !tlsCert.empty(); }

  // TURN servers handed to every client with short-lived credentials made
  // from the secret it shares with them.
  std::vector<std::string> turnUrls;
  std::string turnSecret;
  // Sign-in through an OpenID Connect provider; all three or none. Without
  // one, a loopback server offers the password-less stand-in form instead.
  std::string oidcIssuer;
  std::string oidcClientId;
  std::string oidcClientSecret;  // read from a file only, never logged
  std::string oidcCaFile;        // trust the provider through these authorities instead of the system's
  std::string oidcName;          // the provider as people know it ("Google"); empty: told by the issuer
  bool oidc() const { return !oidcIssuer.empty(); }

  std::chrono::milliseconds pingInterval{30000};
  // How long a stay on air outlives a dropped connection, waiting for the
  // person's client to come back and resume it.
  std::chrono::milliseconds voiceGrace{20000};
  std::chrono::seconds codeLifetime{300};

  // Limits that keep one client from taking the server from everyone else.
  std::size_t maxConnections = 512;           // open sockets of all kinds
  std::size_t maxConnectionsPerAccount = 8;   // chat connections of one account
  std::size_t maxQueuedBytes = 8 << 20;       // unsent events of one connection
  std::chrono::milliseconds writeDeadline{15000};   // one event must be taken by the client within this
  std::chrono::milliseconds headerDeadline{10000};  // a request must arrive whole within this
  std::chrono::milliseconds acceptBackoff{100};     // pause after a failed accept (out of descriptors)
  std::chrono::milliseconds busyTimeout{200};       // wait for a data file another process holds
  double commandsPerSecond = 50;   // per connection; bursts cover a call's ICE candidates
  double commandBurst = 200;
  // History pages per account, over all its connections: the commands of
  // eight connections made 400 pages a second, and everyone else's messages
  // waited. Bursts cover the unread counts of every channel after a restart.
  double historyPagesPerSecond = 10;
  double historyPageBurst = 100;
  double failedUpgradesPerSecond = 0.2;  // per address: wrong tokens and keys cannot be tried quickly
  double failedUpgradeBurst = 20;
  std::size_t maxChannelsPerOwner = 100;
  std::size_t maxPendingRequests = 100;  // friend requests one user has sent and nobody answered yet

  // The command the owner types for invite, people, uninvite and revoke, as
  // the start-up lines name it: the package's service says `zemlor-host`.
  std::string ownerCommand = "zemlor-server";
};

// Dev tokens stand in for a sign-in: anything shorter could be guessed.
inline constexpr std::size_t kMinDevTokenLength = 32;

inline constexpr const char* kUsage =
    "usage: zemlor-server [--address IP] [--port N] [--path /ws] [--origin URL] [--data FILE|:memory:]\n"
    "                     [--key KEY | --key-file FILE] [--ice JSON]\n"
    "                     [--dev-token EMAIL=TOKEN]... [--dev-tokens-file FILE]\n"
    "                     [--tls-cert FILE --tls-key FILE | --tls-self-signed] [--name HOST_OR_IP]...\n"
    "                     [--turn URL]... [--turn-secret-file FILE]\n"
    "                     [--oidc-issuer URL --oidc-client-id ID --oidc-client-secret-file FILE [--oidc-ca-file FILE] [--oidc-name NAME]]\n"
    "                     [--owner-command NAME]\n"
    "       zemlor-server invite --person EMAIL [--name NAME] [--valid DAYS] [--url wss://HOST:PORT/ws] [--output FILE]\n"
    "                     [the server's options]\n"
    "       zemlor-server invite [--url wss://HOST:PORT/ws] [--output FILE] [the server's options]\n"
    "                     (no invitation in it: for friends who sign in through the OpenID provider)\n"
    "       zemlor-server people [--data FILE]\n"
    "       zemlor-server uninvite EMAIL [--data FILE]\n"
    "       zemlor-server revoke EMAIL [--data FILE]\n"
    "environment: ZEMLOR_SERVER_KEY=KEY, ZEMLOR_SERVER_DEV_TOKENS='EMAIL=TOKEN ...'\n";

// Fills options from the environment, then the arguments (without the program
// name), then checks them together (checkOptions); returns an error text on failure.
std::optional<std::string> parseOptions(const std::vector<std::string>& args, Options& options);

// What makes the options unusable together, such as a listening address
// outside the loopback range without TLS.
std::optional<std::string> checkOptions(const Options& options);

// The one origin browsers and friends use for this server: --origin when
// given; else with TLS and --name, https://FIRST_NAME:PORT; else
// scheme://ADDRESS:PORT. `port` is the bound one (it differs from
// options.port with --port 0).
std::string publicOrigin(const Options& options, unsigned short port);

// The sign-in provider as the client names it to its users ("Войти через
// Google"): --oidc-name, or else the issuer's best-known name or its host;
// empty without a provider.
std::string providerName(const Options& options);

// The chat URL friends dial: the public origin's host and port with ws(s) and the chat path.
std::string publicChatUrl(const Options& options, unsigned short port);

// What makes the public origin unusable with this certificate (PEM text; empty
// without TLS): a self-signed certificate or a derived origin whose host the
// certificate does not name. Names the option to set.
std::optional<std::string> checkOriginCertificate(const Options& options, const std::string& certificate);

// True for loopback IP literals (bracketed or not) and "localhost".
bool loopbackHost(std::string_view host);

// $XDG_DATA_HOME/zemlor or ~/.local/share/zemlor, else the working directory.
std::string defaultDataFile();

// --data, or the default; its folder is made (for its owner only) when missing,
// so that "--data ~/zemlor/chat.sqlite" works as written. Throws std::runtime_error.
std::string dataFilePath(const Options& options);

}  // namespace zemlor::server
