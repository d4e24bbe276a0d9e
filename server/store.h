// Durable data of the chat server in one SQLite file: accounts, sign-in tokens
// and invitations (both hashed), friendships, friend requests, channels with their access lists and
// message history. Every statement is prepared; multi-row changes run in one
// transaction, so a crash leaves either all of a change or none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace zemlor::server {

using AccountId = std::int64_t;

// Current UTC time in ISO 8601 with milliseconds, e.g. 2026-01-02T03:04:05.678Z:
// the form of every time the store keeps.
std::string isoNow();
// The same form for any time, to the second: 2026-01-02T03:04:05Z.
std::string isoTime(std::chrono::system_clock::time_point time);

struct AccountRow {
  AccountId id = 0;
  std::string email;
  std::string name;
};

// An account as the owner's list of people shows it.
struct PersonRow {
  std::string email;
  std::string name;
  std::string via;                   // how they last signed in: "invitation", "dev token", "stand-in form"
  std::vector<std::string> issuers;  // OpenID providers that know them
  std::string lastSeen;              // ISO 8601 of the last connect or disconnect; empty: never
  bool online = false;               // as the server last wrote it
  bool revoked = false;
};

struct InvitationRow {
  std::string email;
  std::string name;
};

// An invitation made and neither redeemed, withdrawn nor expired.
struct PendingInvitation {
  std::string email;
  std::string name;
  std::chrono::system_clock::time_point expires;
};

struct RedeemedInvitation {
  AccountId account;
  InvitationRow invited;
  bool created;  // a new account, which the data did not hold before
};

// A channel as it is stored and as the hub keeps it: who owns it and who,
// besides the owner, may enter it.
struct Channel {
  std::int64_t id = 0;
  std::string name;
  AccountId owner = 0;
  std::vector<AccountId> access;
};

struct MessageRow {
  AccountId author = 0;
  std::string name;
  std::string text;
  std::string time;
  std::int64_t id = 0;  // in the order messages were written; 0 until stored
  std::string edited;   // when its text was last changed; empty while never
};

class Store {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The server claims its file for itself; the owner's commands (invite,
  // people, revoke) share it with a running server.
  enum class Claim { instance, shared };

  // `path` is a file name or ":memory:". Throws std::runtime_error when the file
  // cannot be opened or (Claim::instance) another server holds it. A write
  // waits at most `busyTimeout` for another process's lock, then fails.
  Store(const std::string& path, std::chrono::milliseconds busyTimeout, Claim claim = Claim::instance);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // True while a server holds the file.
  static bool claimed(const std::string& path);

  // Moves whenever another connection to the file (another process) commits a change.
  std::int64_t dataVersion();

  std::vector<AccountRow> accounts();
  std::vector<PersonRow> people();
  AccountId addAccount(const std::string& email, const std::string& name);
  void renameAccount(AccountId id, const std::string& name);
  std::optional<AccountId> accountByEmail(const std::string& email);

  // Accounts signed in through an OpenID provider, keyed by its issuer and
  // the provider's subject id for the person.
  std::optional<AccountId> identityAccount(const std::string& issuer, const std::string& subject);
  bool hasIdentity(const std::string& issuer, AccountId account);
  void addIdentity(const std::string& issuer, const std::string& subject, AccountId account);

  // How the account last signed in, for the owner's list.
  void signedInVia(AccountId account, const std::string& via);
  // A connect or disconnect: the time, and whether a connection is left.
  void seen(AccountId account, bool online);
  // A revoked account cannot sign in or connect until a new invitation admits it.
  bool revoked(AccountId account);
  void admit(AccountId account);
  // Withdraws the tokens of the account with this address (their hashes are
  // kept, so a client that comes back with one can be told why it is refused),
  // spends its pending invitations and marks it revoked, in one transaction.
  // False when the data knows nothing of the address.
  bool revoke(const std::string& email, Time now);

  void addInvitation(const std::string& hash, const std::string& email, const std::string& name, Time expires);
  // Invitations still to be redeemed at `now`, by address and then expiry.
  std::vector<PendingInvitation> pendingInvitations(Time now);
  // Spends every pending invitation of the address, so none of them signs
  // anyone in; an account it already has stays as it is. How many there were.
  int withdrawInvitations(const std::string& email, Time now);
  // Spends the invitation with this hash if it is pending and not expired, in
  // one statement, so two redeems of one secret never both succeed.
  std::optional<InvitationRow> spendInvitation(const std::string& hash, Time now);
  // Spends the invitation, finds its account by address or creates it under
  // `newName(invited)`, lets it in again and stores the token, in one
  // transaction: a failure midway leaves the invitation unspent, to be tried again.
  std::optional<RedeemedInvitation> redeemInvitation(const std::string& hash, const std::string& tokenHash, Time now,
                                                     const std::function<std::string(const InvitationRow&)>& newName);

  void addToken(const std::string& hash, AccountId account);
  // The account of a token; nothing for an unknown token or a revoked account.
  std::optional<AccountId> tokenAccount(const std::string& hash);
  bool removeToken(const std::string& hash);
  // Whether the token was withdrawn by a revoke; it stays so after a new
  // invitation, which brings a token of its own.
  bool withdrawnToken(const std::string& hash);

  std::vector<std::pair<AccountId, AccountId>> friendships();
  // Makes a and b friends and drops the requests between them, in one transaction.
  void addFriendship(AccountId a, const std::string& emailA, AccountId b, const std::string& emailB);

  std::vector<std::pair<AccountId, std::string>> friendRequests();
  void addFriendRequest(AccountId sender, const std::string& email);
  void removeFriendRequest(AccountId sender, const std::string& email);

  std::vector<Channel> channels();
  std::int64_t addChannel(const std::string& name, AccountId owner, const std::vector<AccountId>& access);
  void grantAccess(std::int64_t channel, const std::vector<AccountId>& people);

  // Stores the message; returns its id.
  std::int64_t addMessage(const std::string& room, const MessageRow& message);
  // The message with this id when it belongs to the room.
  std::optional<MessageRow> message(const std::string& room, std::int64_t id);
  // Replaces the message's text and records when; false when there is no such message.
  bool editMessage(std::int64_t id, const std::string& text, const std::string& time);
  // False when there is no such message.
  bool removeMessage(std::int64_t id);
  // The time of each room's newest message.
  std::map<std::string, std::string> latestMessageTimes();
  // The latest `limit` messages of the room written before the message
  // `before` (0: the latest of all), oldest first.
  std::vector<MessageRow> history(const std::string& room, int limit, std::int64_t before = 0);

 private:
  class Statement;
  class Transaction;
  // Held for the server's lifetime so that a second server refuses the file.
  class InstanceLock {
   public:
    explicit InstanceLock(const std::string& dataPath);
    // True when the claim is free (no server holds it) and was taken.
    static bool free(const std::string& dataPath);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

   private:
    int fd_ = -1;
  };
  void execute(const char* sql);
  void upgrade();

  std::optional<InstanceLock> lock_;
  sqlite3* db_ = nullptr;
};

}  // namespace zemlor::server
