#include "server.h"

#include "serve.h"
#include "text.h"
#include "tls.h"

#include <boost/beast/core/error.hpp>
#include <boost/url.hpp>

#include <iostream>
#include <memory>

namespace zemlor::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The owner's revoke runs in another process; the server looks for its
// changes this often and closes what it withdrew.
constexpr auto kWithdrawalCheck = std::chrono::seconds(1);

asio::ip::address parseAddress(const std::string& text) {
  beast::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) throw std::runtime_error("invalid address: " + text);
  return address;
}

std::string openData(const Options& options) {
  // Checked before anything is opened, also for options that never went through the parser.
  if (auto problem = checkOptions(options)) throw std::runtime_error(*problem);
  return dataFilePath(options);
}

// The stand-in form signs anyone in as anyone: only where the public origin
// itself is plain http on loopback, so that nobody but this machine's user
// reaches it (not behind a proxy or a tunnel with a public --origin).
bool standInForm(const Options& options) {
  std::string origin = publicOrigin(options, options.port);
  auto url = boost::urls::parse_absolute_uri(origin);
  return !options.oidc() && !options.tls() && url && url->scheme() == "http" && loopbackHost(url->host_address()) &&
         parseAddress(options.address).is_loopback();
}

std::string bracketed(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// A timer of its own for every job; one that is still waiting when the
// server stops is dropped with the io_context, unrun.
Later later(asio::io_context& ioc) {
  return [&ioc](std::chrono::milliseconds delay, std::function<void()> job) {
    auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
    timer->async_wait([timer, job = std::move(job)](boost::system::error_code ec) {
      if (!ec) job();
    });
  };
}

}  // namespace

// ---- Server -----------------------------------------------------------------

Server::Server(Options options)
    : options_(std::move(options)),
      store_(openData(options_), options_.busyTimeout),
      hub_(store_, options_, later(ioc_)),
      website_(hub_, options_, standInForm(options_)),
      oidc_(options_.oidc() ? std::make_unique<OidcSignIn>(ioc_.get_executor(), options_, hub_, store_) : nullptr),
      certificates_(certificateFiles(options_)),
      tls_(certificates_ ? serverContext(*certificates_) : nullptr),
      shared_{options_, hub_, website_, std::make_shared<Server::Counts>(),
              AddressBuckets(options_.failedUpgradesPerSecond, options_.failedUpgradeBurst)},
      acceptor_(ioc_),
      acceptBackoff_(ioc_),
      withdrawals_(ioc_) {
  if (certificates_)
    if (auto problem = checkOriginCertificate(options_, readTextFile(certificates_->certificate)))
      throw std::runtime_error(*problem);
  for (const auto& [email, token] : options_.devTokens) {
    if (token.size() < kMinDevTokenLength)
      throw std::runtime_error("the dev token for " + email + " is shorter than " +
                               std::to_string(kMinDevTokenLength) + " characters");
    if (!validUtf8(email)) throw std::runtime_error("a dev token's e-mail address is not UTF-8");
    AccountId account = hub_.signIn(lowerAscii(email), "", "dev token");
    if (hub_.mayEnter(account)) hub_.addToken(token, account);  // a revoked person's dev token stays dead
  }
  dataVersion_ = store_.dataVersion();
}

unsigned short Server::listen() {
  tcp::endpoint endpoint{parseAddress(options_.address), options_.port};
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  auto bound = acceptor_.local_endpoint();
  origin_ = publicOrigin(options_, bound.port());
  website_.setOrigin(origin_);
  if (oidc_) {
    oidc_->setRedirectUri(origin_ + "/oidc/callback");
    website_.setProvider(oidc_.get());
  }
  accept();
  watchWithdrawals();
  return bound.port();
}

std::string Server::summary() const {
  auto line = [](const std::string& text) { return "zemlor-server: " + text + "\n"; };
  auto port = acceptor_.local_endpoint().port();
  std::string text = line("friends connect to " + publicChatUrl(options_, port) + " (website " + origin_ + ")");
  if (certificates_)
    text += line("certificate SHA-256 " + certificateFingerprint(readTextFile(certificates_->certificate)));
  std::string ways = "invitations (" + options_.ownerCommand + " invite --person EMAIL)";
  if (oidc_) ways += ", OpenID through " + options_.oidcIssuer;
  if (standInForm(options_)) ways += ", the stand-in form (this machine only)";
  if (!options_.devTokens.empty()) ways += ", " + std::to_string(options_.devTokens.size()) + " dev token(s)";
  text += line("sign-in: " + ways);
  if (options_.turnUrls.empty())
    text += line("no TURN server: voice between two homes usually needs one (--turn URL --turn-secret-file FILE)");
  else
    for (const auto& url : options_.turnUrls) text += line("TURN " + url);
  return text;
}

// A revoke by the owner's command commits in another process: PRAGMA
// data_version moves, and connections it withdrew are closed.
void Server::watchWithdrawals() {
  withdrawals_.expires_after(kWithdrawalCheck);
  withdrawals_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    guarded("revocation check", [&] {
      auto version = store_.dataVersion();
      if (version == dataVersion_) return;
      dataVersion_ = version;
      hub_.closeWithdrawn();
    });
    watchWithdrawals();
  });
}

std::string Server::chatUrl() const {
  auto bound = acceptor_.local_endpoint();
  std::string scheme = tls_ ? "wss://" : "ws://";
  return scheme + bracketed(bound.address()) + ":" + std::to_string(bound.port()) + options_.path;
}

void Server::run() {
  // Every connection guards its own steps; this only keeps a stray failure
  // from ending the server for everyone.
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& failure) {
      logFailure("event loop", failure);
    }
  }
}

void Server::stop() {
  asio::post(ioc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    acceptBackoff_.cancel();
    withdrawals_.cancel();
    ioc_.stop();
  });
}

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: retrying at once would only spin.
      std::cerr << "zemlor-server: accept failed: " << ec.message() << "\n";
      acceptBackoff_.expires_after(options_.acceptBackoff);
      acceptBackoff_.async_wait([this](beast::error_code ec) {
        if (!ec) accept();
      });
      return;
    }
    beast::error_code unknownPeer;
    auto peer = socket.remote_endpoint(unknownPeer).address();
    // One address holds at most a quarter of the slots: about 51 connects a
    // second, each held for the header deadline, took all 512 of them.
    std::size_t perAddress = std::max<std::size_t>(1, options_.maxConnections / 4);
    const auto& counts = *shared_.counts;
    auto held = counts.perAddress.find(peer);
    bool peerHasRoom = held == counts.perAddress.end() || held->second < perAddress;
    if (!unknownPeer && counts.sockets < options_.maxConnections && peerHasRoom) {
      // Events are small frames written as they happen: Nagle's algorithm would
      // hold each one back until the client acknowledged the one before.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      SocketSeat seat(shared_.counts, peer);
      if (tls_)
        serveTls(std::move(socket), peer, shared_, std::move(seat), *tls_);
      else
        servePlain(std::move(socket), peer, shared_, std::move(seat));
    }
    accept();  // a socket over the limit closes as it goes out of scope
  });
}

}  // namespace zemlor::server
