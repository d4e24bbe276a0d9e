// Sign-in through an OpenID Connect provider: the authorization code flow
// with PKCE, state and nonce. The website hands the desktop client's request
// in, this sends the browser to the provider, and on the provider's answer
// checks the ID token and finds or creates the account.
#pragma once

#include "fetch.h"
#include "hub.h"
#include "id_token.h"
#include "options.h"
#include "store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zemlor::server {

class OidcSignIn {
 public:
  // The desktop client's half of a sign-in, kept across the provider's round trip.
  struct ClientRequest {
    std::string challenge;
    std::int64_t port = 0;
    std::string state;
  };
  // What the person sees when sign-in fails: a fixed Russian sentence.
  struct Failure {
    unsigned status = 400;
    std::string message;
  };
  struct SignedIn {
    AccountId account = 0;
    ClientRequest client;
  };
  // The provider's answer on the redirect URI.
  struct ProviderAnswer {
    std::string state;
    std::string code;
    std::string error;
  };
  using Started = std::function<void(std::variant<std::string, Failure>)>;  // the provider's URL
  using Finished = std::function<void(std::variant<SignedIn, Failure>)>;

  using Address = boost::asio::ip::address;

  static constexpr std::chrono::minutes kAttemptLifetime{10};
  // Each address has room of its own for its waiting sign-ins, as it has its
  // own connection slots and failed-upgrade bucket, and one call to the
  // provider at a time: no address takes the room another's sign-in needs.
  // With one pool of 1000 for all and a tenth of it per address, ten
  // addresses took it all.
  static constexpr std::size_t kMaxAttemptsPerAddress = 20;
  static constexpr std::size_t kMaxCallsPerAddress = 1;
  // Bounds memory (about 500 bytes a sign-in, 10 MB in all): past this many
  // addresses with sign-ins waiting, new addresses share the room of one.
  static constexpr std::size_t kMaxAddresses = 1000;

  OidcSignIn(boost::asio::any_io_executor executor, const Options& options, Hub& hub, Store& store);

  // The server's own origin followed by "/oidc/callback"; known once it listens.
  void setRedirectUri(std::string uri) { redirectUri_ = std::move(uri); }

  // `peer`: the address of the browser that asks.
  void start(ClientRequest client, const Address& peer, Started done);
  void finish(const ProviderAnswer& answer, const Address& peer, Finished done);

 private:
  struct Provider {
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string jwksUri;
    bool secretInBody = false;  // client_secret_post instead of the default client_secret_basic
    std::chrono::steady_clock::time_point fetched;
  };
  struct Attempt {
    ClientRequest client;
    std::string nonce;
    std::string verifier;
    std::chrono::steady_clock::time_point expires;
    Address room;  // whose room it waits in: its browser's address, or the shared one
  };

  void withProvider(std::function<void(const Provider*)> use);
  void onDiscovery(FetchAnswer answer);
  void withKeys(bool refresh, std::function<void(const KeySet*)> use);
  void onKeys(FetchAnswer answer);

  void redeem(Attempt attempt, std::string code, const Provider& provider, Finished done);
  void onTokens(Attempt attempt, FetchAnswer answer, Finished done);
  void verify(Attempt attempt, IdToken token, bool keysRefreshed, Finished done);
  void accept(Attempt attempt, const IdToken& token, Finished done);
  std::variant<AccountId, Failure> accountFor(const Identity& identity);
  void dropExpiredAttempts();
  Address roomOf(const Address& peer) const;
  void forget(std::map<std::string, Attempt>::iterator attempt);

  const Options& options_;
  Hub& hub_;
  Store& store_;
  std::string redirectUri_;
  std::map<std::string, Attempt> attempts_;  // by the state sent to the provider
  std::map<Address, std::size_t> waiting_;   // attempts in each address's room
  std::map<Address, std::size_t> calling_;   // token calls under way, by the address whose answer they redeem
  std::optional<Provider> provider_;
  std::vector<std::function<void(const Provider*)>> providerWaiters_;
  std::optional<KeySet> keys_;
  std::chrono::steady_clock::time_point keysFetched_;
  std::vector<std::function<void(const KeySet*)>> keysWaiters_;
  Fetcher fetcher_;  // last: its workers stop before the rest goes
};

}  // namespace zemlor::server
