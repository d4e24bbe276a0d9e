// The chat logic: who is connected, who is in which room, channels, friends,
// calls and voice. It knows nothing of sockets: each connection is a Peer that
// can be sent text and closed. Every method runs on the server's one thread.
#pragma once

#include "options.h"
#include "rate.h"
#include "store.h"
#include "text.h"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zemlor::server {

// Limits of the protocol; the page enforces the same ones on its side.
inline constexpr std::size_t kMaxCommandBytes = 65536;
inline constexpr std::size_t kMaxMessageLength = 2000;  // UTF-16 code units
inline constexpr std::size_t kMaxCallTargets = 7;
inline constexpr std::size_t kMaxInviteTargets = 100;
inline constexpr int kHistoryLength = 100;
inline constexpr int kOlderHistoryPage = 50;  // messages in an answer to "history" with "before"

class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  virtual void close() = 0;
};

// Runs a job once, later, on the server's one thread.
using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;

class Hub {
 public:
  Hub(Store& store, const Options& options, Later later);

  // Finds or creates the account for a sign-in; a non-empty valid name renames
  // it. `via` says how, for the owner's list of people.
  AccountId signIn(const std::string& email, const std::string& name, const std::string& via);
  // Spends an invitation and signs its person in with `token`: a new account
  // with the invitation's address and name, or the existing one with that
  // address (keeping its name), no longer revoked. Nothing for an unknown,
  // spent, expired or withdrawn invitation.
  std::optional<AccountId> redeem(const std::string& invitation, const std::string& token);
  // False for an account the owner revoked: it gets no new token by any way.
  bool mayEnter(AccountId account);
  void addToken(const std::string& token, AccountId account);
  std::optional<AccountId> accountForToken(const std::string& token);
  // Whether the owner's revoke withdrew the token, as opposed to its never
  // having been given or having been signed out.
  bool tokenWithdrawn(const std::string& token);
  // Forgets the token and closes the connections opened with it; false when unknown.
  bool revokeToken(const std::string& token);
  // Closes every connection whose token is gone or whose account is revoked,
  // after another process (the owner's revoke) changed the data file.
  void closeWithdrawn();

  void connect(Peer& peer, AccountId account, const std::string& token, const std::string& name);
  void disconnect(Peer& peer);
  // One text message from a client; refusals go back as "error" events.
  void command(Peer& peer, std::string_view text);

 private:
  struct User {
    AccountId id = 0;
    std::string email;
    std::string name;
    std::vector<Peer*> peers;
    std::string room;
    std::string voice;  // empty while off air
    bool muted = false;
    Peer* voicePeer = nullptr;  // the connection that went on air; none while its stay is held
    int holds = 0;              // stays held so far, so a later release knows its own
  };
  struct Call {
    std::set<AccountId> members;
    std::set<AccountId> ringing;
    AccountId caller = 0;
  };
  struct Connection {
    AccountId account = 0;
    std::string tokenHash;
    TokenBucket commands;
    std::shared_ptr<const std::string> lastState;  // the last "state" this connection got
    std::string lastRoom;
  };
  struct Handler {
    // Tells whether the command changed anything; a command that changed
    // nothing publishes nothing.
    bool (Hub::*run)(User&, Peer&, const boost::json::object&);
    bool changesViews;  // false: the command never alters a snapshot, so its audience is not even taken
  };

  // Commands, one per type.
  bool onJoin(User&, Peer&, const boost::json::object&);
  bool onLeave(User&, Peer&, const boost::json::object&);
  bool onCreate(User&, Peer&, const boost::json::object&);
  bool onInvite(User&, Peer&, const boost::json::object&);
  bool onCall(User&, Peer&, const boost::json::object&);
  bool onAcceptCall(User&, Peer&, const boost::json::object&);
  bool onDeclineCall(User&, Peer&, const boost::json::object&);
  bool onHangup(User&, Peer&, const boost::json::object&);
  bool onFriend(User&, Peer&, const boost::json::object&);
  bool onAcceptFriend(User&, Peer&, const boost::json::object&);
  bool onDeclineFriend(User&, Peer&, const boost::json::object&);
  bool onName(User&, Peer&, const boost::json::object&);
  bool onMessage(User&, Peer&, const boost::json::object&);
  bool onEditMessage(User&, Peer&, const boost::json::object&);
  bool onDeleteMessage(User&, Peer&, const boost::json::object&);
  bool onVoice(User&, Peer&, const boost::json::object&);
  bool onSignal(User&, Peer&, const boost::json::object&);
  bool onHistory(User&, Peer&, const boost::json::object&);

  // Room moves keep occupants, calls and voice consistent.
  void moveTo(User& user, const std::string& room);
  void goOffAir(User& user);
  // A stay on air outlives its dropped connection for options_.voiceGrace.
  void holdStay(User& user);
  void releaseStay(AccountId id, int hold);
  static bool held(const User& user) { return !user.voice.empty() && !user.voicePeer; }
  std::string answerRingingCall(User& user, const boost::json::object& command);
  void endCallIfOver(const std::string& room);

  // Everyone whose snapshot shows something of this user.
  std::set<AccountId> audience(const User& user) const;
  // Sends each connection of these users whose snapshot changed its new
  // "state", then the room's history when the snapshot put it into another room.
  void publish(const std::set<AccountId>& users);
  std::string snapshot(const User& user) const;
  boost::json::object person(const User& user) const;
  // The room's "history" event: its latest messages, or with `before` (a
  // message id) the page of messages written before that one.
  std::shared_ptr<const std::string> history(const std::string& room, std::optional<std::int64_t> before = {});
  boost::json::object messageRecord(const MessageRow& row) const;
  // The message a command names by "room" and "id", when the user may read that
  // room; one that is hidden is answered as one that is not there.
  MessageRow namedMessage(const User& user, const std::string& room, const boost::json::object& command);
  // Everyone who gets the room's new messages, on every connection.
  void sendToRoom(const std::string& room, const boost::json::object& event);
  // Whether the room is in the user's view: a channel open to them, a call
  // they are in or are rung for. A room one cannot see is answered as one
  // that is not there: channel ids are sequential, and telling the two apart
  // would tell which exist.
  bool maySee(const User& user, const std::string& room);
  bool mayRead(const User& user, const std::string& room);
  void sendTo(Peer& peer, const boost::json::object& event);
  void sendIce(Peer& peer, AccountId account);

  User& userById(AccountId id);
  User* userByEmail(const std::string& email);
  std::vector<AccountId> friendTargets(User& user, const boost::json::object& command, std::size_t min,
                                       std::size_t max);
  Channel* channel(const std::string& room);
  bool online(const User& user) const { return !user.peers.empty(); }
  void seen(const User& user);
  void rename(User& user, const std::string& name);
  static std::string storedName(const std::string& stored, const std::string& fallback);

  Store& store_;
  const Options& options_;
  Later later_;
  boost::json::array iceServers_;
  std::map<std::string_view, Handler> handlers_;
  std::map<AccountId, User> users_;
  std::map<std::string, AccountId> idsByEmail_;
  std::map<AccountId, std::set<AccountId>> friends_;
  std::set<std::pair<AccountId, std::string>> requests_;  // sender, e-mail asked
  std::map<std::int64_t, Channel> channels_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::vector<AccountId>> occupants_;  // room id -> people now in it, in order of arrival
  std::map<std::string, std::string> lastMessage_;  // room id -> the time of its newest message
  std::map<Peer*, Connection> connections_;
  std::map<AccountId, TokenBucket> historyPages_;  // pages each account may still ask for
};

}  // namespace zemlor::server
