// Durable data of the chat server in one SQLite file: accounts, sign-in tokens
// (hashed), friendships, friend requests, channels with their access lists and
// message history. Every statement is prepared; multi-row changes run in one
// transaction, so a crash leaves either all of a change or none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace zemlor::server {

using AccountId = std::int64_t;

struct AccountRow {
  AccountId id = 0;
  std::string email;
  std::string name;
};

struct ChannelRow {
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
};

class Store {
 public:
  // `path` is a file name or ":memory:". Throws std::runtime_error when the file
  // cannot be opened or another server holds it. A write waits at most
  // `busyTimeout` for another process's lock, then fails.
  Store(const std::string& path, std::chrono::milliseconds busyTimeout);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<AccountRow> accounts();
  AccountId addAccount(const std::string& email, const std::string& name);
  void renameAccount(AccountId id, const std::string& name);
  std::optional<AccountId> accountByEmail(const std::string& email);

  // Accounts signed in through an OpenID provider, keyed by its issuer and
  // the provider's subject id for the person.
  std::optional<AccountId> identityAccount(const std::string& issuer, const std::string& subject);
  bool hasIdentity(const std::string& issuer, AccountId account);
  void addIdentity(const std::string& issuer, const std::string& subject, AccountId account);

  void addToken(const std::string& hash, AccountId account);
  std::optional<AccountId> tokenAccount(const std::string& hash);
  bool removeToken(const std::string& hash);

  std::vector<std::pair<AccountId, AccountId>> friendships();
  // Makes a and b friends and drops the requests between them, in one transaction.
  void addFriendship(AccountId a, const std::string& emailA, AccountId b, const std::string& emailB);

  std::vector<std::pair<AccountId, std::string>> friendRequests();
  void addFriendRequest(AccountId sender, const std::string& email);
  void removeFriendRequest(AccountId sender, const std::string& email);

  std::vector<ChannelRow> channels();
  std::int64_t addChannel(const std::string& name, AccountId owner, const std::vector<AccountId>& access);
  void grantAccess(std::int64_t channel, const std::vector<AccountId>& people);

  void addMessage(const std::string& room, const MessageRow& message);
  // The latest `limit` messages of the room, oldest first.
  std::vector<MessageRow> history(const std::string& room, int limit);

 private:
  class Statement;
  class Transaction;
  // Held for the server's lifetime so that a second server refuses the file.
  class InstanceLock {
   public:
    explicit InstanceLock(const std::string& dataPath);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

   private:
    int fd_ = -1;
  };
  void execute(const char* sql);

  InstanceLock lock_;
  sqlite3* db_ = nullptr;
};

}  // namespace zemlor::server
