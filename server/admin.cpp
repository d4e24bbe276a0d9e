#include "admin.h"

#include "common/secrets.h"
#include "invite.h"
#include "store.h"
#include "text.h"

#include <filesystem>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

namespace zemlor::server {

namespace {

// The owner waits at a terminal: long enough to ride out any write of the server.
constexpr auto kBusyTimeout = std::chrono::seconds(5);

std::string dataFile(const Options& options) {
  if (options.data == ":memory:") throw std::runtime_error("this needs the server's data file: give --data FILE");
  return dataFilePath(options);
}

// Listing or revoking in a fresh file would only hide a wrong --data.
std::string existingDataFile(const Options& options) {
  std::string path = dataFile(options);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("no data file at " + path + ": give the server's --data FILE");
  return path;
}

// Addresses and old names come from outside: nothing in them may act on the owner's terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

std::string signInWays(const PersonRow& person) {
  if (person.revoked) return "revoked";
  std::set<std::string> ways;
  if (!person.via.empty()) ways.insert(person.via);
  for (const auto& issuer : person.issuers) ways.insert("OpenID " + issuer);
  std::string text;
  for (const auto& way : ways) text += (text.empty() ? "" : ", ") + way;
  return text.empty() ? "unknown" : text;
}

}  // namespace

std::string invitePerson(const Options& options, const PersonInvitation& person, const std::string& url) {
  std::string email = lowerAscii(trim(person.email));
  if (!validEmail(email)) throw std::runtime_error("--person needs an e-mail address: " + printable(person.email));
  std::string name;
  if (!trim(person.name).empty()) {
    auto clean = cleanName(person.name);
    if (!clean) throw std::runtime_error("the person's --name needs 1 to 32 characters and no control characters");
    name = *clean;
  }
  if (person.valid < std::chrono::days(1)) throw std::runtime_error("--valid needs at least 1 day");
  std::string invitation = randomSecret();
  // The file first: an invitation is stored only for a server friends can reach.
  std::string file = inviteFile(options, url, invitation);
  Store store(dataFile(options), kBusyTimeout, Store::Claim::shared);
  store.addInvitation(tokenHash(invitation), email, name, std::chrono::system_clock::now() + person.valid);
  return file;
}

std::string listPeople(const Options& options) {
  std::string path = existingDataFile(options);
  // Without a running server nobody is online, whatever its last run left behind.
  bool serving = Store::claimed(path);
  Store store(path, kBusyTimeout, Store::Claim::shared);
  std::string list = "address\tname\tsigns in with\tlast seen\n";
  for (const auto& person : store.people()) {
    std::string seen = serving && person.online ? "online" : person.lastSeen.empty() ? "never" : person.lastSeen;
    list += printable(person.email) + "\t" + printable(person.name) + "\t" + printable(signInWays(person)) + "\t" +
            seen + "\n";
  }
  // Who is still to come: the host sees an invitation that went astray and can withdraw it.
  auto pending = store.pendingInvitations(std::chrono::system_clock::now());
  if (pending.empty()) return list;
  list += "\ninvitations not used yet\naddress\tname\texpires\n";
  for (const auto& invitation : pending)
    list += printable(invitation.email) + "\t" + printable(invitation.name) + "\t" + isoTime(invitation.expires) + "\n";
  return list;
}

bool uninvitePerson(const Options& options, const std::string& email) {
  Store store(existingDataFile(options), kBusyTimeout, Store::Claim::shared);
  return store.withdrawInvitations(lowerAscii(trim(email)), std::chrono::system_clock::now()) > 0;
}

std::string sharedFileWarning(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return "the invite goes to a file others on this machine can read, and it holds the connection key and the "
         "invitation: use --output FILE (written for you alone), or chmod 600 the file";
}

bool revokePerson(const Options& options, const std::string& email) {
  Store store(existingDataFile(options), kBusyTimeout, Store::Claim::shared);
  return store.revoke(lowerAscii(trim(email)), std::chrono::system_clock::now());
}

}  // namespace zemlor::server
