/*
 * Keeps the chat server's accounts, tokens, friendships, invitations, channels and messages in one
 * SQLite database. Opening it takes the instance lock if asked, makes the file private, sets the
 * connection up and brings the tables to the current layout, in that order. After that the methods
 * share one connection: each prepares a Statement, binds its values, steps through the rows and
 * finalizes it on leaving scope. Changes that must stand or fall together run inside a
 * Transaction. SQLite errors surface as std::runtime_error, while a row that does not exist is
 * reported as false, an empty optional or an update that touches nothing.
 */
#include "store.h"


#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>

namespace zemlor::server {

// Whole seconds in UTC: the epoch itself gives "1970-01-01T00:00:00Z", 20 characters, well within
// the buffer.
std::string isoTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Like isoTime but with milliseconds, always three digits, so that comparing two of these texts as
// strings also compares the times.
std::string isoNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  // The part below a second: 1,500 ms since the epoch leaves 500 here, and the text ends in
  // "00:00:01.500Z".
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

namespace {
// Runs at every open, hence IF NOT EXISTS throughout. Columns that came later are absent here and
// added by kUpgrades, so a new file takes the same steps as an old one. A new column belongs
// there, since changing a CREATE TABLE here does nothing to a file that already has the table. In
// invitations, a null "spent" means still open.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(id));
CREATE TABLE IF NOT EXISTS friendships (
  a INTEGER NOT NULL REFERENCES accounts(id),
  b INTEGER NOT NULL REFERENCES accounts(id),
  PRIMARY KEY (a, b));
CREATE TABLE IF NOT EXISTS friend_requests (
  sender INTEGER NOT NULL REFERENCES accounts(id),
  email TEXT NOT NULL,
  PRIMARY KEY (sender, email));
CREATE TABLE IF NOT EXISTS channels (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  owner INTEGER NOT NULL REFERENCES accounts(id));
CREATE TABLE IF NOT EXISTS channel_access (
  channel INTEGER NOT NULL REFERENCES channels(id),
  account INTEGER NOT NULL REFERENCES accounts(id),
  PRIMARY KEY (channel, account));
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  author INTEGER NOT NULL,
  name TEXT NOT NULL,
  text TEXT NOT NULL,
  time TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_room ON messages (room, id);
CREATE TABLE IF NOT EXISTS identities (
  issuer TEXT NOT NULL,
  subject TEXT NOT NULL,
  account INTEGER NOT NULL REFERENCES accounts(id),
  PRIMARY KEY (issuer, subject));
CREATE INDEX IF NOT EXISTS identities_by_account ON identities (account, issuer);
CREATE TABLE IF NOT EXISTS invitations (
  hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  expires INTEGER NOT NULL,
  spent INTEGER);
CREATE INDEX IF NOT EXISTS invitations_by_email ON invitations (email);
CREATE TABLE IF NOT EXISTS withdrawn_tokens (
  hash TEXT PRIMARY KEY);
)sql";

// Columns added to files made before them; user_version counts the steps taken.
constexpr const char* kUpgrades[] = {
    "ALTER TABLE accounts ADD COLUMN revoked INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE accounts ADD COLUMN via TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE accounts ADD COLUMN last_seen TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE accounts ADD COLUMN online INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE messages ADD COLUMN edited TEXT;",
};

// The cast drops the fraction: 1,999 ms becomes 1.
std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// call on it. Being noreturn lets Statement::step() end on it without a return value.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}
}  // namespace

// One prepared statement; values are only ever bound, never spliced into SQL.
class Store::Statement {
 public:
  // The -1 makes SQLite read up to the terminating null. If preparing fails the destructor does
  // not run, but SQLite has then left stmt_ null and there is nothing to free.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "prepare");
  }
  // Also ends a read that stopped partway, as in the lookups that take one row and return.
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. Returning the statement lets the calls chain on a temporary, which
  // lives until the whole expression, run() included, is done.
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the text may be a temporary such as
    // the result of isoNow().
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is available.
  bool step() {
    // Anything but a row or the end throws, including a database still locked by another process
    // when the busy timeout runs out.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  // Steps to the end and discards any rows. Outside a Transaction, that is the point where a
  // changing statement commits.
  void run() {
    while (step()) {
    }
  }
  // Columns count from 0, unlike the parameters of bind(). NULL reads as 0.
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    // The text must be fetched before its length, because fetching may convert the value and
    // change the byte count. The pointer holds only until the next step, hence the copy. NULL
    // becomes an empty string, which is how the "edited" column of an untouched message reads.
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string(data, sqlite3_column_bytes(stmt_, column)) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back unless committed, so an exception midway leaves no partial change.
class Store::Transaction {
 public:
  // Takes the write lock at the start, so what is read inside cannot be changed by another process
  // before the write. SQLite does not nest BEGIN: a method that opens a Transaction must not be
  // called while another is open.
  explicit Transaction(Store& store) : store_(store) { store_.execute("BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Calls SQLite directly and ignores the result, because execute() could throw, and this may
    // run while another exception is already unwinding.
    if (!committed_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    store_.execute("COMMIT");
    // Set after COMMIT has succeeded; if it throws, the destructor still rolls back.
    committed_ = true;
  }

 private:
  Store& store_;
  bool committed_ = false;
};

namespace {

// Creates the file for the owner only, or takes group and other access from
// one made before; the file holds e-mail addresses and messages.
void createPrivate(const std::string& path) {
  // The mode counts only when the file is created here, which is why an existing one is checked
  // below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  // 077 covers the group and other bits: a file with 0644 gives 044 and is set to 0600, one with
  // 0600 gives 0 and is left alone.
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

// A lock file beside the data file: SQLite's own locks are taken per
// transaction, so they cannot tell that another server is using the file.
// (The data file itself is not used for this: closing any descriptor of it
// would drop SQLite's locks in this process.)
Store::InstanceLock::InstanceLock(const std::string& dataPath) {
  // An in-memory database belongs to its own connection, so there is nothing to guard.
  if (dataPath == ":memory:") return;
  std::string path = dataPath + ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // LOCK_NB makes a held lock fail at once instead of waiting. The kernel drops the lock when its
  // holder exits, even by a crash, so a leftover lock file does not block the next start. The
  // descriptor is closed by hand because the destructor does not run when the constructor throws.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    throw std::runtime_error(dataPath + " is in use by another zemlor-server");
  }
}

// Finds out by taking the lock and letting it go again with close(). The answer holds for that
// moment only and reserves nothing. Without O_CREAT, asking leaves no lock file behind.
bool Store::InstanceLock::free(const std::string& dataPath) {
  int fd = ::open((dataPath + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // no server has ever run on it
  bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

bool Store::claimed(const std::string& path) { return path != ":memory:" && !InstanceLock::free(path); }

Store::InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock; the file itself stays for the next run.
  if (fd_ >= 0) ::close(fd_);
}

Store::Store(const std::string& path, std::chrono::milliseconds busyTimeout, Claim claim) {
  // Claimed before the data file is touched, so a second server stops here without changing it.
  // Other claims open the file beside a running server.
  if (claim == Claim::instance) lock_.emplace(path);
  if (path != ":memory:") createPrivate(path);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message lives in that
    // handle, so it is copied before closing; a null handle means memory ran out.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // The server has one thread: a long wait for another process would stall every client.
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
  try {
    // WAL with normal sync: a crash of the server loses nothing; a power loss
    // may lose the last transactions but never corrupts the file.
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // at each open, before upgrade() begins one. Without it the REFERENCES clauses may not be
    // enforced.
    execute("PRAGMA foreign_keys=ON");
    execute(kSchema);
    // Must follow the schema, whose tables it alters, and precede the update below, which needs
    // the "online" column it adds.
    upgrade();
    // Whoever the last run left marked online is gone with it.
    if (claim == Claim::instance) execute("UPDATE accounts SET online = 0 WHERE online != 0");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the connection is closed here.
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

// sqlite3_exec runs every statement in the string, which kSchema and the steps of kUpgrades rely
// on; a Statement would compile just the first. It binds nothing, so pass it no outside values.
void Store::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "execute");
}

void Store::upgrade() {
  // Immediate: an owner's command opening the file at the same moment waits for this one.
  Transaction t(*this);
  Statement version(db_, "PRAGMA user_version");
  version.step();
  // A new file reads 0 and takes both steps; a file at 1 takes just the second, which adds
  // messages.edited. Steps are found by position, so new ones go at the end and existing ones keep
  // their place.
  auto done = static_cast<std::size_t>(version.integer(0));
  for (std::size_t step = done; step < std::size(kUpgrades); ++step) execute(kUpgrades[step]);
  if (done < std::size(kUpgrades))
    execute(("PRAGMA user_version = " + std::to_string(std::size(kUpgrades))).c_str());
  t.commit();
}

// SQLite changes this number when another connection has modified the file, not for commits made
// through this one. It means something only when compared with an earlier reading from the same
// Store.
std::int64_t Store::dataVersion() {
  Statement s(db_, "PRAGMA data_version");
  s.step();
  return s.integer(0);
}

std::vector<PersonRow> Store::people() {
  std::vector<PersonRow> rows;
  // Kept beside the rows, since the rows carry no id: ids[i] belongs to rows[i] when the issuers
  // are filled in below.
  std::vector<AccountId> ids;
  {
    Statement s(db_, "SELECT id, email, name, via, last_seen, online, revoked FROM accounts ORDER BY email");
    while (s.step()) {
      ids.push_back(s.integer(0));
      rows.push_back({s.text(1), s.text(2), s.text(3), {}, s.text(4), s.integer(5) != 0, s.integer(6) != 0});
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // DISTINCT because one account may be linked to several subjects of the same issuer.
    Statement s(db_, "SELECT DISTINCT issuer FROM identities WHERE account = ? ORDER BY issuer");
    s.bind(1, ids[i]);
    while (s.step()) rows[i].issuers.push_back(s.text(0));
  }
  return rows;
}

void Store::signedInVia(AccountId account, const std::string& via) {
  Statement(db_, "UPDATE accounts SET via = ? WHERE id = ?").bind(1, via).bind(2, account).run();
}

// Stamps the current time whether the account comes or goes; the flag is stored as 0 or 1.
void Store::seen(AccountId account, bool online) {
  Statement(db_, "UPDATE accounts SET last_seen = ?, online = ? WHERE id = ?")
      .bind(1, isoNow()).bind(2, std::int64_t{online}).bind(3, account).run();
}

// An account that does not exist counts as not revoked.
bool Store::revoked(AccountId account) {
  Statement s(db_, "SELECT revoked FROM accounts WHERE id = ?");
  s.bind(1, account);
  return s.step() && s.integer(0) != 0;
}

// Clears the flag alone. Tokens that revoke() deleted do not come back, so a new one is needed to
// sign in.
void Store::admit(AccountId account) {
  Statement(db_, "UPDATE accounts SET revoked = 0 WHERE id = ?").bind(1, account).run();
}

// True if an unspent invitation was withdrawn or the account exists, even one already revoked.
// False means the address was unknown here and nothing changed.
bool Store::revoke(const std::string& email, Time now) {
  Transaction t(*this);
  bool invited = withdrawInvitations(email, now) > 0;
  auto account = accountByEmail(email);
  if (account) {
    // The hashes must be copied before the next statement deletes them; withdrawnToken() later
    // recognises them from this copy.
    Statement(db_, "INSERT OR IGNORE INTO withdrawn_tokens (hash) SELECT hash FROM tokens WHERE account = ?")
        .bind(1, *account).run();
    Statement(db_, "DELETE FROM tokens WHERE account = ?").bind(1, *account).run();
    Statement(db_, "UPDATE accounts SET revoked = 1 WHERE id = ?").bind(1, *account).run();
  }
  t.commit();
  return invited || account;
}

// "spent" stays null, which marks the invitation as open. A hash that is already stored throws.
void Store::addInvitation(const std::string& hash, const std::string& email, const std::string& name, Time expires) {
  Statement(db_, "INSERT INTO invitations (hash, email, name, expires) VALUES (?, ?, ?, ?)")
      .bind(1, hash).bind(2, email).bind(3, name).bind(4, unixSeconds(expires)).run();
}

// The expiry second itself is too late: with expires at 1000, the invitation is listed at 999 and
// gone at 1000. spendInvitation() draws the same line.
std::vector<PendingInvitation> Store::pendingInvitations(Time now) {
  Statement s(db_,
              "SELECT email, name, expires FROM invitations WHERE spent IS NULL AND expires > ? "
              "ORDER BY email, expires");
  s.bind(1, unixSeconds(now));
  std::vector<PendingInvitation> rows;
  while (s.step())
    rows.push_back({s.text(0), s.text(1), Time(std::chrono::seconds(s.integer(2)))});
  return rows;
}

// Marks the invitations as spent rather than deleting them. The count includes ones that had
// already expired.
int Store::withdrawInvitations(const std::string& email, Time now) {
  Statement(db_, "UPDATE invitations SET spent = ? WHERE email = ? AND spent IS NULL")
      .bind(1, unixSeconds(now)).bind(2, email).run();
  return sqlite3_changes(db_);
}

std::optional<InvitationRow> Store::spendInvitation(const std::string& hash, Time now) {
  // Checking and marking are one statement, so an invitation cannot be spent twice: a second try
  // finds "spent" set and gets no row. ?1 is both the time written and the time compared with the
  // expiry.
  Statement s(db_,
              "UPDATE invitations SET spent = ?1 WHERE hash = ?2 AND spent IS NULL AND expires > ?1 "
              "RETURNING email, name");
  s.bind(1, unixSeconds(now)).bind(2, hash);
  if (!s.step()) return std::nullopt;
  InvitationRow row{s.text(0), s.text(1)};
  s.run();  // to its end, so that its own transaction commits here
  return row;
}

// Spending the invitation, finding or creating the account and storing the token succeed or fail
// as one. If anything throws, newName included, the rollback leaves the invitation unspent.
// newName is asked only when the e-mail has no account yet; a known account keeps its name.
std::optional<RedeemedInvitation> Store::redeemInvitation(
    const std::string& hash, const std::string& tokenHash, Time now,
    const std::function<std::string(const InvitationRow&)>& newName) {
  Transaction t(*this);
  auto invited = spendInvitation(hash, now);
  if (!invited) return std::nullopt;
  auto known = accountByEmail(invited->email);
  AccountId account = known ? *known : addAccount(invited->email, newName(*invited));
  signedInVia(account, "invitation");
  // Lifts an earlier revocation; otherwise tokenAccount() would refuse the token stored next.
  admit(account);
  addToken(tokenHash, account);
  t.commit();
  // The last field is true when the account was created here.
  return RedeemedInvitation{account, std::move(*invited), !known};
}

std::vector<AccountRow> Store::accounts() {
  Statement s(db_, "SELECT id, email, name FROM accounts ORDER BY id");
  std::vector<AccountRow> rows;
  while (s.step()) rows.push_back({s.integer(0), s.text(1), s.text(2)});
  return rows;
}

AccountId Store::addAccount(const std::string& email, const std::string& name) {
  Statement s(db_, "INSERT INTO accounts (email, name) VALUES (?, ?)");
  s.bind(1, email).bind(2, name).run();
  // The id column is an INTEGER PRIMARY KEY and so the rowid itself. An e-mail already taken has
  // thrown before this point.
  return sqlite3_last_insert_rowid(db_);
}

// Messages carry their own copy of the author's name, which this leaves as it was.
void Store::renameAccount(AccountId id, const std::string& name) {
  Statement(db_, "UPDATE accounts SET name = ? WHERE id = ?").bind(1, name).bind(2, id).run();
}

// The comparison is exact, upper and lower case included, so the address must come in the form it
// was stored in.
std::optional<AccountId> Store::accountByEmail(const std::string& email) {
  Statement s(db_, "SELECT id FROM accounts WHERE email = ?");
  s.bind(1, email);
  if (s.step()) return s.integer(0);
  return std::nullopt;
}

// Issuer and subject are the key together: the same subject at another issuer is a different
// identity.
std::optional<AccountId> Store::identityAccount(const std::string& issuer, const std::string& subject) {
  Statement s(db_, "SELECT account FROM identities WHERE issuer = ? AND subject = ?");
  s.bind(1, issuer).bind(2, subject);
  if (s.step()) return s.integer(0);
  return std::nullopt;
}

bool Store::hasIdentity(const std::string& issuer, AccountId account) {
  Statement s(db_, "SELECT 1 FROM identities WHERE issuer = ? AND account = ?");
  s.bind(1, issuer).bind(2, account);
  return s.step();
}

// A plain INSERT: a pair that is already linked throws instead of moving to another account.
void Store::addIdentity(const std::string& issuer, const std::string& subject, AccountId account) {
  Statement(db_, "INSERT INTO identities (issuer, subject, account) VALUES (?, ?, ?)")
      .bind(1, issuer).bind(2, subject).bind(3, account).run();
}

// Storing a hash again points it at the given account instead of failing.
void Store::addToken(const std::string& hash, AccountId account) {
  Statement(db_, "INSERT OR REPLACE INTO tokens (hash, account) VALUES (?, ?)").bind(1, hash).bind(2, account).run();
}

std::optional<AccountId> Store::tokenAccount(const std::string& hash) {
  // The join makes a token of a revoked account read as unknown, even if its row were still there.
  Statement s(db_,
              "SELECT tokens.account FROM tokens JOIN accounts ON accounts.id = tokens.account "
              "WHERE tokens.hash = ? AND accounts.revoked = 0");
  s.bind(1, hash);
  if (s.step()) return s.integer(0);
  return std::nullopt;
}

// Leaves no trace in withdrawn_tokens, so a token removed this way is not reported as withdrawn.
bool Store::removeToken(const std::string& hash) {
  Statement(db_, "DELETE FROM tokens WHERE hash = ?").bind(1, hash).run();
  return sqlite3_changes(db_) > 0;
}

// The rows come from revoke(), and admit() does not clear them: an old token stays withdrawn after
// its account is let in again.
bool Store::withdrawnToken(const std::string& hash) {
  Statement s(db_, "SELECT 1 FROM withdrawn_tokens WHERE hash = ?");
  s.bind(1, hash);
  return s.step();
}

// A friendship comes back twice, once from each side, as addFriendship() stores it.
std::vector<std::pair<AccountId, AccountId>> Store::friendships() {
  Statement s(db_, "SELECT a, b FROM friendships");
  std::vector<std::pair<AccountId, AccountId>> rows;
  while (s.step()) rows.emplace_back(s.integer(0), s.integer(1));
  return rows;
}

// Stored in both directions: 3 and 7 become the rows (3, 7) and (7, 3). Requests name the other
// side by e-mail, so both addresses are needed to clear those pending either way. Repeating the
// call changes nothing.
void Store::addFriendship(AccountId a, const std::string& emailA, AccountId b, const std::string& emailB) {
  Transaction t(*this);
  Statement(db_, "INSERT OR IGNORE INTO friendships (a, b) VALUES (?, ?)").bind(1, a).bind(2, b).run();
  Statement(db_, "INSERT OR IGNORE INTO friendships (a, b) VALUES (?, ?)").bind(1, b).bind(2, a).run();
  Statement(db_, "DELETE FROM friend_requests WHERE sender = ? AND email = ?").bind(1, a).bind(2, emailB).run();
  Statement(db_, "DELETE FROM friend_requests WHERE sender = ? AND email = ?").bind(1, b).bind(2, emailA).run();
  t.commit();
}

std::vector<std::pair<AccountId, std::string>> Store::friendRequests() {
  Statement s(db_, "SELECT sender, email FROM friend_requests");
  std::vector<std::pair<AccountId, std::string>> rows;
  while (s.step()) rows.emplace_back(s.integer(0), s.text(1));
  return rows;
}

// The recipient is kept as an e-mail with no reference to accounts, so a request can wait for
// someone who has none yet.
void Store::addFriendRequest(AccountId sender, const std::string& email) {
  Statement(db_, "INSERT OR IGNORE INTO friend_requests (sender, email) VALUES (?, ?)")
      .bind(1, sender).bind(2, email).run();
}

void Store::removeFriendRequest(AccountId sender, const std::string& email) {
  Statement(db_, "DELETE FROM friend_requests WHERE sender = ? AND email = ?").bind(1, sender).bind(2, email).run();
}

std::vector<Channel> Store::channels() {
  std::vector<Channel> rows;
  {
    Statement s(db_, "SELECT id, name, owner FROM channels ORDER BY id");
    while (s.step()) rows.push_back({s.integer(0), s.text(1), s.integer(2), {}});
  }
  for (auto& row : rows) {
    // Ordering by rowid lists people in the order they were given access.
    Statement access(db_, "SELECT account FROM channel_access WHERE channel = ? ORDER BY rowid");
    access.bind(1, row.id);
    while (access.step()) row.access.push_back(access.integer(0));
  }
  return rows;
}

// The owner gets an access row only if listed in "access". An id without an account breaks the
// foreign key and throws, and the channel is then not created either.
std::int64_t Store::addChannel(const std::string& name, AccountId owner, const std::vector<AccountId>& access) {
  Transaction t(*this);
  Statement(db_, "INSERT INTO channels (name, owner) VALUES (?, ?)").bind(1, name).bind(2, owner).run();
  // Read before the loop, whose inserts would replace it with the rowids of access rows.
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  for (AccountId person : access)
    Statement(db_, "INSERT OR IGNORE INTO channel_access (channel, account) VALUES (?, ?)")
        .bind(1, id).bind(2, person).run();
  t.commit();
  return id;
}

// Adds people and removes no one; those who already have access are skipped. One unknown id throws
// and undoes the whole call.
void Store::grantAccess(std::int64_t channel, const std::vector<AccountId>& people) {
  Transaction t(*this);
  for (AccountId person : people)
    Statement(db_, "INSERT OR IGNORE INTO channel_access (channel, account) VALUES (?, ?)")
        .bind(1, channel).bind(2, person).run();
  t.commit();
}

// The row's own id and edit time are not stored. Ids are shared by all rooms, so those within one
// room may have gaps.
std::int64_t Store::addMessage(const std::string& room, const MessageRow& m) {
  Statement(db_, "INSERT INTO messages (room, author, name, text, time) VALUES (?, ?, ?, ?, ?)")
      .bind(1, room).bind(2, m.author).bind(3, m.name).bind(4, m.text).bind(5, m.time).run();
  return sqlite3_last_insert_rowid(db_);
}

// The id alone would identify the message; asking for the room as well makes an id from another
// room come back empty.
std::optional<MessageRow> Store::message(const std::string& room, std::int64_t id) {
  Statement s(db_, "SELECT author, name, text, time, id, edited FROM messages WHERE id = ? AND room = ?");
  s.bind(1, id).bind(2, room);
  if (!s.step()) return std::nullopt;
  return MessageRow{s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.text(5)};
}

// The time goes into "edited" and the original time stays. Neither room nor author is checked
// here. False means there is no such message.
bool Store::editMessage(std::int64_t id, const std::string& text, const std::string& time) {
  Statement(db_, "UPDATE messages SET text = ?, edited = ? WHERE id = ?").bind(1, text).bind(2, time).bind(3, id).run();
  return sqlite3_changes(db_) > 0;
}

bool Store::removeMessage(std::int64_t id) {
  Statement(db_, "DELETE FROM messages WHERE id = ?").bind(1, id).run();
  return sqlite3_changes(db_) > 0;
}

// Latest means the largest id, not the largest time. A room without messages has no entry.
std::map<std::string, std::string> Store::latestMessageTimes() {
  // SQLite takes the other columns of a MAX() group from the row with the maximum.
  Statement s(db_, "SELECT room, time, MAX(id) FROM messages GROUP BY room");
  std::map<std::string, std::string> times;
  while (s.step()) times[s.text(0)] = s.text(1);
  return times;
}

// One range of the index on (room, id), whatever the page: the latest page
// is the one below the largest id there can be. Written as "(? = 0 OR id < ?)"
// the bound was not part of the search, and SQLite walked the room down from
// its newest message: on a room of 100,000 messages a page from its middle
// took 3.7 ms of the server's time and one from its start 7.1 ms, against
// 0.3-0.5 ms for the latest; now every page takes 0.2-0.4 ms (chat_load).
std::vector<MessageRow> Store::history(const std::string& room, int limit, std::int64_t before) {
  // The inner query takes the newest rows below the bound, the outer one puts them back in
  // ascending order. With ids 1 to 10 in the room, before 8 and limit 3, the inner one yields 7,
  // 6, 5 and the result is 5, 6, 7. Passing the first id of a page as "before" gives the page
  // preceding it.
  Statement s(db_,
              "SELECT author, name, text, time, id, edited FROM "
              "(SELECT id, author, name, text, time, edited FROM messages WHERE room = ?1 AND id < ?3 "
              "ORDER BY id DESC LIMIT ?2) "
              "ORDER BY id");
  s.bind(1, room).bind(2, static_cast<std::int64_t>(limit));
  // 0 asks for the latest page.
  s.bind(3, before == 0 ? std::numeric_limits<std::int64_t>::max() : before);
  std::vector<MessageRow> rows;
  while (s.step()) rows.push_back({s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.text(5)});
  return rows;
}

}  // namespace zemlor::server
