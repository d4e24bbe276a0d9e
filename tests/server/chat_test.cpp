// The chat server through real WebSocket clients: three users and the main flows.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ztest;

namespace {

// chatOptions hands this key to the server and credentials sends it back as the Bearer value, so
// both sides follow one constant. HandshakeChecksKeyAndToken pins the answer to a missing or
// different key: 403.
constexpr const char* kKey = "test-connection-key";
// The same text stands in the devTokens of chatOptions and is written out in several tests, so a
// changed token has to change in those places too, or the upgrade is answered with 401.
constexpr const char* kAnn = "token-ann-0123456789abcdef0123456789";
constexpr const char* kBob = "token-bob-0123456789abcdef0123456789";
constexpr const char* kCat = "token-cat-0123456789abcdef0123456789";

// With the default, a test's data ends with its server. Tests that start a second server on the
// same data, or open the file with SQLite themselves, pass a path instead.
zemlor::server::Options chatOptions(const std::string& data = ":memory:") {
  auto options = testOptions(data);
  options.key = kKey;
  // A client receives this list unchanged as the "servers" of its "ice" event;
  // OpensWithCompleteStateThenIceServers compares the two as whole JSON values.
  options.ice = json::parse(R"([{"urls":["stun:127.0.0.1:3478"]}])").as_array();
  // The accounts a test can connect as without signing in first. Dan mostly serves as the
  // outsider: he is befriended by nobody, so he has no access to the channels the others make.
  options.devTokens = {{"ann@example.com", "token-ann-0123456789abcdef0123456789"}, {"bob@example.com", "token-bob-0123456789abcdef0123456789"}, {"cat@example.com", "token-cat-0123456789abcdef0123456789"}, {"dan@example.com", "token-dan-0123456789abcdef0123456789"}};
  return options;
}

// Setting the parameter through the URL class percent-encodes it, so a name may hold bytes that a
// request line cannot carry: 0xFF travels as %FF and a NUL as %00. An empty name still sends the
// parameter, with no value.
std::string chatTarget(const std::string& name) {
  boost::urls::url url("/ws/account");
  url.params().set("name", name);
  return std::string(url.encoded_target());
}

// The two headers answer different questions: the session token says which account connects, and
// the Bearer key says that the client may use this server at all. They fail differently, with 401
// and 403.
Headers credentials(const std::string& token) {
  return {{"X-Zemlor-Session", token}, {"Authorization", std::string("Bearer ") + kKey}};
}

// One connected user: the client, the opening "state" and "ice".
struct User {
  // Resetting this pointer is how the tests drop a link. The id and email below are copies, so
  // they stay usable afterwards, but the arrow operator then yields null until a new User is
  // connected.
  std::unique_ptr<Client> ws;
  // Kept apart from later states because several tests check what the server says before it has
  // received a single command, for instance after a restart or a reconnect.
  json::object first;
  json::object ice;
  json::object last;  // the latest "state" a helper waited for
  // One letter followed by the account's number in the store;
  // OlderHistoryComesInPagesToThoseWhoMayReadIt cuts the letter off to write messages under this
  // account.
  std::string id;
  std::string email;
  // Lets a test write ann->send(...) for the connection and ann.id for the record beside it.
  Client* operator->() { return ws.get(); }
};

// Connects and consumes the two opening events, so that a test's own reads start after them. The
// "state" has to be the very first event; the helper takes the user's id and address from it, and
// later helpers depend on both.
User connectUser(unsigned short port, const std::string& token, const std::string& name = "") {
  auto handshake = Client::open(port, chatTarget(name), credentials(token));
  // A refused upgrade leaves no client to read from, so the test ends here with the status in the
  // message. Tests that expect a refusal call Client::open themselves and look at its status.
  if (!handshake.client) throw std::runtime_error("refused with status " + std::to_string(handshake.status));
  User user{std::move(handshake.client)};
  user.first = user->next();
  EXPECT_EQ(text(user.first, "type"), "state");
  user.ice = user->next("ice");
  user.id = text(user.first, "self");
  user.email = text(user.first, "email");
  return user;
}

// Returns a copy of the record, or an empty object when no record has the id. Callers can
// therefore test the result with empty(), but at() on a missing record throws, so predicates that
// use at() need the record to be there or check contains() first.
json::object find(const json::array& records, const std::string& id) {
  for (const auto& record : records)
    if (text(record.as_object(), "id") == id) return record.as_object();
  return {};
}

// This and the next three build conditions for Client::state, which hands back the state that met
// the condition. The id is captured by value, so the condition stays valid after the argument it
// was made from is gone.
auto hasFriend(const std::string& id) {
  return [id](const json::object& s) { return !find(list(s, "friends"), id).empty(); };
}
auto roomCount(std::size_t n) {
  return [n](const json::object& s) { return list(s, "rooms").size() == n; };
}
auto inRoom(const std::string& room) {
  return [room](const json::object& s) { return text(s, "room") == room; };
}
auto memberCount(std::size_t n) {
  return [n](const json::object& s) { return list(s, "members").size() == n; };
}
// The tests read an empty result as "not on air". A user who is not among the members ends up here
// as the empty object that find returns.
std::string voiceOf(const json::object& state, const std::string& id) { return text(find(list(state, "members"), id), "voice"); }

// The fields come by value, so a caller can send the same object several times, and "type" is
// written last, so it replaces a "type" that the fields might already hold.
json::object command(std::string_view type, json::object fields = {}) {
  fields["type"] = type;
  return fields;
}

// Runs the whole exchange and returns once both sides see the friendship. Bob's acceptance is sent
// after the request shows in his state, because the two commands travel on different connections
// and nothing else orders them. The closing waits also consume the states that the exchange
// caused.
void befriend(User& a, User& b) {
  a->send(command("friend", {{"email", b.email}}));
  b->state([&](const json::object& s) { return !find(list(s, "requests"), a.id).empty(); });
  b->send(command("acceptFriend", {{"to", a.id}}));
  a->state(hasFriend(b.id));
  b->state(hasFriend(a.id));
}

// Creates a channel and waits until its owner sees it; returns its id.
std::string createChannel(User& owner, const std::string& name, json::array targets) {
  owner->send(command("create", {{"name", name}, {"targets", std::move(targets)}}));
  // The server picks the id, so the new channel is recognised by its name. The name must therefore
  // be unlike that of the other rooms the owner sees; otherwise an older room could satisfy the
  // wait and its id would be returned.
  auto state = owner->state([&](const json::object& s) {
    for (const auto& room : list(s, "rooms"))
      if (text(room.as_object(), "name") == name) return true;
    return false;
  });
  // Kept so that a test can look at the new channel's record, such as its owner flag and access
  // list, without waiting for another state.
  owner.last = state;
  for (const auto& room : list(state, "rooms"))
    if (text(room.as_object(), "name") == name) return text(room.as_object(), "id");
  // An empty id tells the caller that the state holds no room of that name;
  // ALockedDataFileFailsOnlyWhatWrites checks for it.
  return {};
}

// Joins a room and consumes the "history" that must follow directly after the state showing the
// user inside. It is meant for a user who is not in the room yet: joining the room one is already
// in sends no state, as SnapshotsGoOnlyToThoseWhoseViewChanged shows.
void enter(User& user, const std::string& room) {
  user->send(command("join", {{"room", room}}));
  user->state(inRoom(room));
  EXPECT_EQ(text(user->next(), "type"), "history");
}

// Gives back the bare status, so a test can look at a sign-in that the server is expected to fail.
unsigned signInThroughWebsiteStatus(RunningServer& server, const std::string& email) {
  Pkce pkce = makePkce(email);
  return devSignIn(server.port(), server.origin(), {{"email", email}, {"challenge", pkce.challenge}, {"port", 40000}}).status;
}

// GoogleTest builds a new fixture for each test, so every TEST_F has its own server and data, and
// room and message ids start over. The users are locals of the test body and are gone before the
// server stops. Tests that need other options or a restart use TEST and make the server
// themselves.
class ChatTest : public ::testing::Test {
 protected:
  User connect(const std::string& token, const std::string& name = "") { return connectUser(server.port(), token, name); }
  RunningServer server{chatOptions()};
};

TEST_F(ChatTest, OpensWithCompleteStateThenIceServers) {
  User ann = connect("token-ann-0123456789abcdef0123456789", "Анна Ч");
  EXPECT_EQ(text(ann.first, "name"), "Анна Ч");
  EXPECT_EQ(ann.email, "ann@example.com");
  EXPECT_FALSE(ann.id.empty());
  EXPECT_FALSE(text(ann.first, "subject").empty());
  EXPECT_EQ(text(ann.first, "room"), "");
  // A client can walk these lists without checking for them first: they are arrays even for a new
  // account with nothing in them. "call" is the exception, being left out entirely while the user
  // is in no call.
  for (const char* key : {"rooms", "members", "friends", "requests", "outgoing", "incoming"})
    EXPECT_TRUE(ann.first.at(key).is_array()) << key;
  EXPECT_FALSE(ann.first.contains("call"));
  // One side is a value and the other an array, so both are wrapped as json::value to compare and
  // print as the same type.
  EXPECT_EQ(json::value(ann.ice.at("servers")), json::value(chatOptions().ice));
}

TEST_F(ChatTest, HandshakeChecksKeyAndToken) {
  const std::string key = std::string("Bearer ") + kKey;
  // Each refused case spoils one thing and keeps the rest valid, so its status points at that one
  // check: the account gives 401, the key 403 and the path 404. The last case shows that the same
  // credentials do open a connection, with 101 for the switched protocol.
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"unknown token", "/ws/account", {{"X-Zemlor-Session", "nope"}, {"Authorization", key}}, 401},
      {"no token", "/ws/account", {{"Authorization", key}}, 401},
      {"no key", "/ws/account", {{"X-Zemlor-Session", "token-ann-0123456789abcdef0123456789"}}, 403},
      {"wrong key", "/ws/account", {{"X-Zemlor-Session", "token-ann-0123456789abcdef0123456789"}, {"Authorization", "Bearer wrong"}}, 403},
      {"other path", "/ws", credentials("token-ann-0123456789abcdef0123456789"), 404},
      {"valid", "/ws/account?name=x", credentials("token-ann-0123456789abcdef0123456789"), 101},
  };
  for (const auto& c : cases) EXPECT_EQ(Client::open(server.port(), c.target, c.headers).status, c.status) << c.what;
}

// Names that are not clean text never reach anyone: not through the connection
// query, a rename or the sign-in page. Bob sees Ann in his friend requests and
// must receive only valid UTF-8 (his client would close on anything else) and
// only clean names.
TEST_F(ChatTest, NamesThatAreNotCleanTextAreRefusedEverywhere) {
  User ann = connect("token-ann-0123456789abcdef0123456789", "Анна"), bob = connect("token-bob-0123456789abcdef0123456789");
  // The request stays unanswered for the whole test. That keeps Ann's record, with her current
  // name, at the front of Bob's "requests", where the check at the end of each round reads it.
  ann->send(command("friend", {{"email", bob.email}}));
  bob->state([](const json::object& s) { return !list(s, "requests").empty(); });

  // The literals are split after a hex escape because the escape would swallow a following hex
  // digit: "\xFFb" is read as one oversized escape. The NUL case gives its length, since a plain
  // literal would end at the NUL. Worked out, F4 90 80 80 encodes 0x110000, one past the last code
  // point, and ED A0 80 encodes the surrogate D800.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"lone 0xFF", "a\xFF" "b"},
      {"cut sequence", "ab\xE2\x82"},
      {"overlong slash", "\xC0\xAF" "x"},
      {"encoded surrogate", "x\xED\xA0\x80"},
      {"past U+10FFFF", "x\xF4\x90\x80\x80"},
      {"NUL", std::string("a\0b", 3)},
      {"control character", "a\x07" "b"},
      {"right-to-left override", "abc\xE2\x80\xAE" "fdp.exe"},
      {"bidi isolate", "\xE2\x81\xA6" "x"},
      {"only a zero-width space", "\xE2\x80\x8B"},
      {"only white space", " \xC2\xA0\xE3\x80\x80 "},
      {"33 characters", std::string(33, 'x')},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Opens and drops a second connection of Ann's with the bad name in its query. The status is
    // left unchecked; what counts is which names Bob is shown afterwards.
    Client::open(server.port(), chatTarget(c.bytes), credentials("token-ann-0123456789abcdef0123456789")).client.reset();
    // Put together by hand, because a JSON serializer would escape the control characters that the
    // case wants to send raw.
    std::string rename = R"({"type":"name","name":")" + c.bytes + R"("})";
    // In a text frame, invalid UTF-8 fails the connection at the WebSocket level, before a command
    // is looked at. A binary frame brings the bytes to the server's own check and leaves Ann
    // connected for the next case.
    ann->send(rename, /*binary=*/true);
    EXPECT_EQ(text(ann->next("error"), "type"), "error") << c.what;
    std::string body = R"({"email":"ann@example.com","name":")" + c.bytes + R"(","challenge":")" +
                       makePkce("x").challenge + R"(","port":40000})";
    EXPECT_EQ(httpRequest(server.port(), http::verb::post, "/api/dev/signin", body, {{"Origin", server.origin()}}).status,
              400u) << c.what;

    // A valid rename marks the end of the case; every name Bob saw before it is clean and Ann's.
    std::string mark = "Анна " + std::to_string(++round);
    ann->send(command("name", {{"name", mark}}));
    // States from earlier steps may still be queued, so Bob reads up to the new mark and judges
    // each name on the way. In round 3 the names allowed are "Анна 3", the name before it, "Анна
    // 2", and the opening "Анна"; another one came from a bad input that got through.
    bob->state([&](const json::object& s) {
      std::string name = text(list(s, "requests")[0].as_object(), "name");
      EXPECT_TRUE(name == mark || name == "Анна" || name == "Анна " + std::to_string(round - 1)) << c.what << ": " << name;
      return name == mark;
    });
  }
}

TEST_F(ChatTest, FriendRequestsAreAcceptedOrDeclined) {
  User ann = connect("token-ann-0123456789abcdef0123456789"), bob = connect("token-bob-0123456789abcdef0123456789"), cat = connect("token-cat-0123456789abcdef0123456789");

  // The address is sent with spaces and capitals, and Ann's "outgoing" must show it trimmed and in
  // lower case, so the request finds Bob's account however it was typed.
  ann->send(command("friend", {{"email", "  BOB@example.com "}}));
  auto annState = ann->state([](const json::object& s) { return !list(s, "outgoing").empty(); });
  // "outgoing" holds bare addresses, while "requests" holds records with an id and an email. Ann
  // thus learns no more about the other account than what she typed.
  EXPECT_EQ(std::string(list(annState, "outgoing")[0].as_string()), "bob@example.com");
  auto bobState = bob->state([](const json::object& s) { return !list(s, "requests").empty(); });
  EXPECT_EQ(text(list(bobState, "requests")[0].as_object(), "email"), ann.email);

  bob->send(command("acceptFriend", {{"to", ann.id}}));
  // One state has to show both halves of the change: the friend has arrived and the request is
  // gone. The test reads both from the same snapshot, so a state sent between the two steps would
  // fail it.
  bobState = bob->state(hasFriend(ann.id));
  EXPECT_TRUE(list(bobState, "requests").empty());
  EXPECT_TRUE(find(list(bobState, "friends"), ann.id).at("online").as_bool());
  annState = ann->state(hasFriend(bob.id));
  EXPECT_TRUE(list(annState, "outgoing").empty());

  cat->send(command("friend", {{"email", bob.email}}));
  bob->state([](const json::object& s) { return !list(s, "requests").empty(); });
  bob->send(command("declineFriend", {{"to", cat.id}}));
  // Bob still has Ann as his one friend, so declining Cat neither added her nor touched the
  // friendship he had.
  EXPECT_TRUE(list(bob->state([](const json::object& s) { return list(s, "requests").empty(); }), "friends").size() == 1);
  auto catState = cat->state([](const json::object& s) { return list(s, "outgoing").empty(); });
  EXPECT_TRUE(list(catState, "friends").empty());

  bob.ws.reset();  // a dropped connection shows the friend offline
  // The check for "online" comes before at(), which would throw on a state without Bob's record.
  // The friendship itself stays; the record merely turns to offline.
  ann->state([&](const json::object& s) {
    auto record = find(list(s, "friends"), bob.id);
    return record.contains("online") && !record.at("online").as_bool();
  });
}

TEST_F(ChatTest, ChannelsKeepAccessHistoryAndFanOutMessages) {
  User ann = connect("token-ann-0123456789abcdef0123456789", "Анна"), bob = connect("token-bob-0123456789abcdef0123456789"), cat = connect("token-cat-0123456789abcdef0123456789");
  befriend(ann, bob);
  befriend(ann, cat);

  std::string room = createChannel(ann, "Музыка", {json::string(bob.id)});
  auto record = find(list(ann.last, "rooms"), room);
  EXPECT_TRUE(record.at("owner").as_bool());
  // The arrays are compared in order: the owner stands first, followed by the people invited when
  // the channel was made.
  EXPECT_EQ(json::value(record.at("access")), json::value(json::array{json::string(ann.id), json::string(bob.id)}));
  // "owner" depends on who is looking: the same channel is true in Ann's state and false in Bob's.
  EXPECT_FALSE(find(list(bob->state(roomCount(1)), "rooms"), room).at("owner").as_bool());

  // Cat is refused while she is not on the access list. Bob, who may read the channel but does not
  // own it, cannot add her either; the same invite from Ann then succeeds, and the channel appears
  // in Cat's state without a command of hers.
  cat->send(command("join", {{"room", room}}));
  EXPECT_EQ(text(cat->next("error"), "command"), "join");
  bob->send(command("invite", {{"room", room}, {"targets", {cat.id}}}));
  EXPECT_EQ(text(bob->next("error"), "command"), "invite");
  ann->send(command("invite", {{"room", room}, {"targets", {cat.id}}}));
  cat->state(roomCount(1));

  ann->send(command("join", {{"room", room}}));
  auto joined = ann->state(inRoom(room));
  // "count" is the number of people inside, not of those with access: Bob may enter but has not,
  // so it is 1.
  EXPECT_EQ(find(list(joined, "rooms"), room).at("count").to_number<int>(), 1);
  auto history = ann->next();
  EXPECT_EQ(text(history, "type"), "history");
  EXPECT_EQ(text(history, "room"), room);
  EXPECT_TRUE(list(history, "messages").empty());

  ann->send(command("message", {{"room", room}, {"text", " привет \n"}}));
  auto posted = ann->next("message").at("message").as_object();
  EXPECT_EQ(text(posted, "text"), " привет \n");  // kept exactly as typed
  EXPECT_EQ(text(posted, "author"), ann.id);
  EXPECT_EQ(text(posted, "name"), "Анна");
  // UTC down to the second, with an optional fraction: both 10:00:00Z and 10:00:00.000Z match.
  EXPECT_TRUE(std::regex_match(text(posted, "time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));

  bob->send(command("join", {{"room", room}}));
  bob->state(inRoom(room));
  // Bob was not in the room when the message was posted, so he gets it through the history that
  // follows his entry.
  history = bob->next();
  ASSERT_EQ(text(history, "type"), "history");
  ASSERT_EQ(list(history, "messages").size(), 1u);
  EXPECT_EQ(text(list(history, "messages")[0].as_object(), "text"), " привет \n");
  ann->state(memberCount(2));

  bob->send(command("message", {{"room", room}, {"text", "ответ"}}));
  EXPECT_EQ(text(ann->next("message").at("message").as_object(), "text"), "ответ");
  EXPECT_EQ(text(bob->next("message").at("message").as_object(), "text"), "ответ");
  // Cat may read the channel but is not in it: she gets its messages, to count them as unread.
  EXPECT_EQ(text(cat->next("message").at("message").as_object(), "text"), " привет \n");
  EXPECT_EQ(text(cat->next("message").at("message").as_object(), "text"), "ответ");
  User dan = connect("token-dan-0123456789abcdef0123456789");  // no access: the next message-or-error is his own error
  bob->send(command("message", {{"room", room}, {"text", "не для Дэна"}}));
  // Bob's own copy shows that the server has dealt with the message before Dan sends his probe.
  // Had the message gone to Dan as well, it would reach him ahead of the error.
  bob->next("message");
  dan->send(command("bogus"));
  EXPECT_EQ(text(dan->until([](const json::object& e) { return text(e, "type") == "message" || text(e, "type") == "error"; }), "type"), "error");

  bob->send(command("leave", {{"room", room}}));
  bob->state(inRoom(""));
  EXPECT_EQ(find(list(ann->state(memberCount(1)), "rooms"), room).at("count").to_number<int>(), 1);
}

// Authors edit and delete their own messages, a channel's owner deletes any in
// the channel; everyone the channel is open to sees each change live, and the
// history keeps it.
TEST_F(ChatTest, AuthorsEditAndDeleteTheirMessagesAndOwnersDeleteAny) {
  User ann = connect(kAnn, "Анна"), bob = connect(kBob, "Боб"), cat = connect(kCat),
       dan = connect("token-dan-0123456789abcdef0123456789");
  befriend(ann, bob);
  befriend(ann, cat);
  std::string room = createChannel(ann, "Правки", {json::string(bob.id), json::string(cat.id)});
  enter(ann, room);
  enter(bob, room);
  // Posts and returns the id that the server gave the message. The wait matches the text as well
  // as the type, because messages from other authors may still be queued on the same connection.
  auto post = [&](User& author, const std::string& words) {
    author->send(command("message", {{"room", room}, {"text", words}}));
    auto own = author->until([&](const json::object& e) {
      return text(e, "type") == "message" && text(e.at("message").as_object(), "text") == words;
    });
    return text(own.at("message").as_object(), "id");
  };
  // Asks for the history and indexes it by message id. The map is not const, so history[id] on a
  // missing message yields an empty record, whose text then fails the comparison instead of
  // throwing.
  auto messages = [&](User& reader) {
    reader->send(command("history", {{"room", room}}));
    auto history = reader->next("history");
    std::map<std::string, json::object> byId;
    for (const auto& m : list(history, "messages")) byId[text(m.as_object(), "id")] = m.as_object();
    return byId;
  };
  const std::string typo = post(bob, "опечтка"), annsOwn = post(ann, "от Анны");

  bob->send(command("editMessage", {{"room", room}, {"id", typo}, {"text", "опечатка"}}));
  for (User* reader : {&ann, &bob, &cat}) {  // Cat is not in the room: she has it open all the same
    auto edited = (*reader)->next("messageEdited");
    EXPECT_EQ(text(edited, "room"), room);
    auto record = edited.at("message").as_object();
    EXPECT_EQ(text(record, "id"), typo);
    EXPECT_EQ(text(record, "author"), bob.id);
    EXPECT_EQ(text(record, "text"), "опечатка");
    EXPECT_TRUE(std::regex_match(text(record, "edited"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));
  }
  auto history = messages(ann);
  EXPECT_EQ(text(history[typo], "text"), "опечатка");
  EXPECT_FALSE(text(history[typo], "edited").empty());
  // A message that was not edited has no "edited" field at all, which is how a client tells the
  // two apart.
  EXPECT_FALSE(history[annsOwn].contains("edited"));

  // Refused, each with nothing changed. Dan has no access: the channel's
  // message is answered as a message that is not there.
  const std::string unwritten = "m" + std::to_string(std::stoll(annsOwn.substr(1)) + 100);
  // The rows pin two different rights. An author may edit and delete; the channel's owner may
  // delete what others wrote but not change their words, hence Ann's refusal on Bob's message. A
  // malformed id, "x1", gets the answer of an absent message.
  struct Refused {
    User& who;
    const char* type;
    std::string id;
    std::string words;
    const char* answer;
  } refused[] = {
      {cat, "editMessage", typo, "чужое", "Изменять можно только свои сообщения"},
      {ann, "editMessage", typo, "владелец", "Изменять можно только свои сообщения"},
      {cat, "deleteMessage", typo, "", "Удалять чужие сообщения может только владелец канала"},
      {bob, "deleteMessage", annsOwn, "", "Удалять чужие сообщения может только владелец канала"},
      {bob, "editMessage", typo, " \n ", "Сообщение пустое"},
      {bob, "editMessage", typo, std::string(2001, 'x'), "Сообщение длиннее 2000 символов"},
      {bob, "editMessage", unwritten, "нет такого", "Сообщение не найдено"},
      {bob, "deleteMessage", "x1", "", "Сообщение не найдено"},
      {dan, "editMessage", typo, "чужой канал", "Сообщение не найдено"},
      {dan, "deleteMessage", typo, "", "Сообщение не найдено"},
  };
  for (auto& r : refused) {
    json::object ask{{"room", room}, {"id", r.id}};
    // Deleting takes no text, so the field is sent with edits alone.
    if (std::string_view(r.type) == "editMessage") ask["text"] = r.words;
    r.who->send(command(r.type, ask));
    // The users still have states, messages and edits from the earlier steps in their queues;
    // waiting by type skips these and takes the answer to the command just sent.
    auto answer = r.who->until([](const json::object& e) { return text(e, "type") == "error"; });
    EXPECT_EQ(text(answer, "command"), r.type);
    EXPECT_EQ(text(answer, "text"), r.answer) << r.type << " " << r.id << " " << r.words.substr(0, 20);
  }
  // Asked from the server anew, so it shows the stored texts after all the refused attempts.
  history = messages(bob);
  EXPECT_EQ(text(history[typo], "text"), "опечатка");
  EXPECT_EQ(text(history[annsOwn], "text"), "от Анны");

  // Bob deletes his own; Ann, the owner, deletes one of Bob's.
  const std::string bobsOther = post(bob, "лишнее");
  // The two ways a deletion is allowed: Bob as the author, then Ann as the owner of the channel
  // removing what Bob wrote.
  struct Deletion {
    User& who;
    std::string id;
  } deletions[] = {{bob, typo}, {ann, bobsOther}};
  for (auto& d : deletions) {
    d.who->send(command("deleteMessage", {{"room", room}, {"id", d.id}}));
    // All three readers take the event of one deletion before the next one is sent, so the ids
    // match in order on each connection. Cat is told too, although she has not entered the room.
    for (User* reader : {&ann, &bob, &cat}) {
      auto deleted = (*reader)->next("messageDeleted");
      EXPECT_EQ(text(deleted, "room"), room);
      EXPECT_EQ(text(deleted, "id"), d.id);
    }
  }
  for (User* reader : {&ann, &bob}) {
    history = messages(*reader);
    // Three messages were posted and two deleted, which leaves Ann's own.
    EXPECT_EQ(history.size(), 1u);
    EXPECT_TRUE(history.contains(annsOwn));
  }
  // A deleted message is answered like one that was never written, even to its author.
  bob->send(command("editMessage", {{"room", room}, {"id", typo}, {"text", "поздно"}}));
  EXPECT_EQ(text(bob->next("error"), "text"), "Сообщение не найдено");
}

TEST_F(ChatTest, RefusedCommandsGetAnErrorAndKeepTheConnection) {
  User ann = connect("token-ann-0123456789abcdef0123456789");
  std::string room = createChannel(ann, "Комната", {});
  enter(ann, room);
  json::array eight;
  // The ids run from u100 to u107; no account in this test has one of them.
  for (int i = 0; i < 8; ++i) eight.push_back(json::string("u" + std::to_string(100 + i)));

  // An empty type marks input from which the server could not take a command name: broken JSON,
  // something other than an object, a missing "type", or a message too large to be read. In the
  // other rows the type is known, and the error has to name it even when a field has the wrong
  // kind of value.
  struct Case {
    std::string command;
    const char* type;  // the `command` the error must name
  } cases[] = {
      {"not json", ""},
      {"[1,2]", ""},
      {R"({"room":"x"})", ""},
      {R"({"type":"dance"})", "dance"},
      {R"({"type":"join","room":5})", "join"},
      {R"({"type":"join","room":"c999"})", "join"},
      {R"({"type":"message","room":"c999","text":"hi"})", "message"},
      {json::serialize(command("message", {{"room", room}, {"text", std::string(2001, 'x')}})), "message"},
      {json::serialize(command("message", {{"room", room}, {"text", " \n "}})), "message"},
      {json::serialize(command("message", {{"room", room}, {"text", "\u200B\u2800\u3164"}})), "message"},
      {json::serialize(command("message", {{"room", room}, {"text", std::string(70000, 'x')}})), ""},  // refused unread
      {json::serialize(command("call", {{"targets", eight}})), "call"},
      {R"({"type":"call","targets":[]})", "call"},
      {R"({"type":"call","targets":["u999"]})", "call"},
      {R"({"type":"create","name":"  ","targets":[]})", "create"},
      {json::serialize(command("create", {{"name", std::string(33, 'x')}, {"targets", json::array{}}})), "create"},
      {json::serialize(command("invite", {{"room", room}, {"targets", {"u999"}}})), "invite"},
      {R"({"type":"acceptCall","room":"k0"})", "acceptCall"},
      {R"({"type":"hangup","room":"k0"})", "hangup"},
      {json::serialize(command("voice", {{"room", room}, {"enabled", "yes"}})), "voice"},
      {json::serialize(command("signal", {{"room", room}, {"from", "v1"}, {"to", "v2"}, {"data", json::object{}}})), "signal"},
      {R"({"type":"name","name":" "})", "name"},
      {R"({"type":"friend","email":"not-an-address"})", "friend"},
      {R"({"type":"friend","email":"ann@example.com"})", "friend"},
      {R"({"type":"acceptFriend","to":"u999"})", "acceptFriend"},
      {R"({"type":"leave","room":"c999"})", "leave"},
  };
  for (const auto& c : cases) {
    ann->send(c.command);
    // Takes whatever event comes next, without naming a type. A refused command must therefore
    // send its one error and nothing else; an extra state would be read here by the following case
    // and fail it.
    auto event = ann->next();
    EXPECT_EQ(text(event, "type"), "error") << c.command.substr(0, 80);
    EXPECT_EQ(text(event, "command"), c.type) << c.command.substr(0, 80);
    EXPECT_FALSE(text(event, "text").empty());
  }
  // After all the refusals the same connection still posts, and Ann is still in her room.
  ann->send(command("message", {{"room", room}, {"text", "всё ещё здесь"}}));
  EXPECT_EQ(text(ann->next("message").at("message").as_object(), "text"), "всё ещё здесь");
}

// Rooms one cannot see (someone else's channel, a call of others whose id
// one has learned) get the answers of rooms that are not there, from every
// command that names a room: channel ids are sequential, and another answer
// would tell which channels exist.
TEST_F(ChatTest, RoomsOneCannotSeeAreAnsweredAsRoomsThatAreNotThere) {
  User ann = connect(kAnn), bob = connect(kBob), cat = connect(kCat);
  befriend(ann, bob);
  std::string channel = createChannel(ann, "Тайный", {json::string(bob.id)});
  // Placing a call puts the caller inside at once, so the "room" of Ann's state is the id of the
  // call. The wait for Bob's "incoming" makes sure that the call is ringing before the questions
  // start.
  ann->send(command("call", {{"targets", {bob.id}}}));
  std::string call = text(ann->state([](const json::object& s) { return s.contains("call"); }), "room");
  bob->state([](const json::object& s) { return !list(s, "incoming").empty(); });
  // Channel ids count upwards, so the number after the newest one is not taken yet: "c1" gives
  // "c2". Both ids have the same form, and the answers can differ only if the server reveals that
  // one exists.
  const std::string unmadeChannel = "c" + std::to_string(std::stoll(channel.substr(1)) + 1);
  const std::string unmadeCall = "k0123456789abcdef";

  // Sends one command about a room and folds the type and text of the answer into one string, so
  // that comparing two answers compares both. States are skipped, since they can arrive at any
  // time without being an answer. The fields come by value because each row is asked four times.
  auto answer = [](User& user, std::string_view type, json::object fields, const std::string& room) {
    fields["room"] = room;
    user->send(command(type, std::move(fields)));
    auto event = user->until([](const json::object& e) { return text(e, "type") != "state"; });
    return text(event, "type") + ": " + text(event, "text");
  };
  // The fields beside "room" are well formed, so the room itself is what decides the answer. A new
  // command that names a room belongs in this list.
  struct Ask {
    std::string_view type;
    json::object fields;
  } asks[] = {
      {"join", {}},
      {"leave", {}},
      {"history", {}},
      {"history", {{"before", "m1"}}},
      {"invite", {{"targets", {bob.id}}}},
      {"message", {{"text", "привет"}}},
      {"voice", {{"enabled", true}, {"muted", false}}},
      {"signal", {{"from", "v1"}, {"to", "v2"}, {"data", json::object{}}}},
      {"acceptCall", {}},
      {"declineCall", {}},
      {"hangup", {}},
      {"editMessage", {{"id", "m1"}, {"text", "правка"}}},
      {"deleteMessage", {{"id", "m1"}}},
  };
  for (const auto& ask : asks) {
    EXPECT_EQ(answer(cat, ask.type, ask.fields, channel), answer(cat, ask.type, ask.fields, unmadeChannel)) << ask.type;
    EXPECT_EQ(answer(cat, ask.type, ask.fields, call), answer(cat, ask.type, ask.fields, unmadeCall)) << ask.type;
  }
  // The loop above shows that the answers are equal; this one pins what they say, so that they
  // cannot all turn into some other equal answer unnoticed.
  for (std::string_view type : {"join", "history", "invite"})
    EXPECT_EQ(answer(cat, type, {{"targets", {bob.id}}}, channel), "error: Комната не найдена") << type;

  // Bob sees the call he is rung for: he is told it is not his to enter that way.
  EXPECT_EQ(answer(bob, "history", {}, call), "error: У вас нет доступа к этой комнате");
  EXPECT_EQ(answer(bob, "join", {}, call), "error: У вас нет доступа к этой комнате");
}

TEST_F(ChatTest, CallRingsIsAcceptedAndEndsWhenFewerThanTwoRemain) {
  User ann = connect("token-ann-0123456789abcdef0123456789", "Анна"), bob = connect("token-bob-0123456789abcdef0123456789", "Боб"), cat = connect("token-cat-0123456789abcdef0123456789", "Кот");
  befriend(ann, bob);
  befriend(ann, cat);
  // A state has "call" while the user is in one, and a ringing call stands in "incoming" for those
  // who have not answered. callOver asks for both the missing call and the empty room, since a
  // call is itself the room its members are in.
  auto inCall = [](const json::object& s) { return s.contains("call"); };
  auto ringing = [](const json::object& s) { return !list(s, "incoming").empty(); };
  auto notRinging = [](const json::object& s) { return list(s, "incoming").empty(); };
  auto callOver = [](const json::object& s) { return !s.contains("call") && text(s, "room").empty(); };

  ann->send(command("call", {{"targets", {bob.id, cat.id}}}));
  auto placed = ann->state(inCall);
  std::string room = text(placed, "room");
  ASSERT_FALSE(room.empty());
  // "waiting" stays true until somebody else joins. Bob's acceptance clears it although Cat's
  // ringing goes on.
  EXPECT_TRUE(placed.at("call").at("waiting").as_bool());
  auto incoming = list(bob->state(ringing), "incoming")[0].as_object();
  EXPECT_EQ(text(incoming, "id"), room);
  EXPECT_EQ(text(incoming, "name"), "Анна");
  cat->state(ringing);

  bob->send(command("acceptCall", {{"room", room}}));
  auto accepted = bob->state(inRoom(room));
  EXPECT_FALSE(accepted.at("call").at("waiting").as_bool());
  EXPECT_EQ(text(bob->next(), "type"), "history");
  // The member count is tested first, so at("call") is reached in a state that shows two people in
  // the call.
  ann->state([](const json::object& s) { return list(s, "members").size() == 2 && !s.at("call").at("waiting").as_bool(); });

  // Declining stops the ringing for Cat alone. It also sets up the next step: with nobody left to
  // ring, Bob's hangup leaves Ann by herself and the call ends.
  cat->send(command("declineCall", {{"room", room}}));
  cat->state(notRinging);
  bob->send(command("hangup", {{"room", room}}));
  bob->state(callOver);
  ann->state(callOver);  // alone and nobody rings: the call is over for her too

  ann->send(command("call", {{"targets", {bob.id}}}));
  // A new call gets an id of its own, so the variable is set again before the hangup and the late
  // acceptance use it.
  room = text(ann->state(inCall), "room");
  bob->state(ringing);
  ann->send(command("hangup", {{"room", room}}));
  ann->state(callOver);
  bob->state(notRinging);  // the caller left: the ringing stops
  // The call ended with its caller, so an acceptance that comes too late is an error and does not
  // bring it back.
  bob->send(command("acceptCall", {{"room", room}}));
  EXPECT_EQ(text(bob->next("error"), "command"), "acceptCall");
}

TEST_F(ChatTest, VoiceIdsAreFreshPerStayAndSignalsStayInTheRoom) {
  User ann = connect("token-ann-0123456789abcdef0123456789"), bob = connect("token-bob-0123456789abcdef0123456789"), cat = connect("token-cat-0123456789abcdef0123456789");
  befriend(ann, bob);
  befriend(ann, cat);
  // Ann owns both channels but stays in the first with Bob, while Cat sits in the second. That
  // gives the refused cases below a valid voice id from another room.
  std::string room = createChannel(ann, "Эфир", {json::string(bob.id)});
  std::string other = createChannel(ann, "Другая", {json::string(cat.id)});
  cat->state(roomCount(1));
  enter(ann, room);
  bob->state(roomCount(1));
  enter(bob, room);
  enter(cat, other);

  // Goes on air and returns the voice id that the server assigned, read from the first state that
  // shows one for this user. The user must not be on air yet; otherwise the old id could be taken
  // for the new one.
  auto onAir = [](User& user, const std::string& id, const std::string& in, bool muted = false) {
    user->send(command("voice", {{"room", in}, {"enabled", true}, {"muted", muted}}));
    return voiceOf(user->state([&](const json::object& s) { return !voiceOf(s, id).empty(); }), id);
  };
  std::string annVoice = onAir(ann, ann.id, room);
  std::string bobVoice = onAir(bob, bob.id, room, true);
  std::string catVoice = onAir(cat, cat.id, other);
  EXPECT_NE(annVoice, bobVoice);
  // The others see the same voice id as its holder does, and the mute flag with it.
  ann->state([&](const json::object& s) {
    auto member = find(list(s, "members"), bob.id);
    return text(member, "voice") == bobVoice && member.at("muted").as_bool();
  });

  // The server passes "data" on as it is; the nested object has to come out equal to what Ann
  // sent, along with both voice ids.
  json::object data = json::parse(R"({"description":{"type":"offer","sdp":"v=0\r\n"}})").as_object();
  ann->send(command("signal", {{"room", room}, {"from", annVoice}, {"to", bobVoice}, {"data", data}}));
  auto relayed = bob->next("signal");
  EXPECT_EQ(text(relayed, "from"), annVoice);
  EXPECT_EQ(text(relayed, "to"), bobVoice);
  EXPECT_EQ(json::value(relayed.at("data")), json::value(data));

  // Every case uses voice ids that exist, so what fails is their combination with the sender or
  // the room: Bob speaks as Ann, Ann addresses Cat in another room, and Cat names a room she is
  // not in.
  struct Case {
    const char* what;
    User* sender;
    std::string room, from, to;
  } refused[] = {
      {"someone else's voice id", &bob, room, annVoice, annVoice},
      {"to a member of another room", &ann, room, annVoice, catVoice},
      {"naming a room the sender is not in", &cat, room, catVoice, annVoice},
  };
  for (auto& c : refused) {
    (*c.sender)->send(command("signal", {{"room", c.room}, {"from", c.from}, {"to", c.to}, {"data", data}}));
    // Waits for an error or a signal, so a signal that comes to the sender by mistake fails the
    // check at once instead of running into the time limit.
    auto event = (*c.sender)->until([](const json::object& e) { return text(e, "type") == "error" || text(e, "type") == "signal"; });
    EXPECT_EQ(text(event, "type"), "error") << c.what;
    EXPECT_EQ(text(event, "command"), "signal") << c.what;
  }

  bob->send(command("voice", {{"room", room}, {"enabled", true}, {"muted", false}}));  // a mute toggle keeps the id
  EXPECT_EQ(voiceOf(ann->state([&](const json::object& s) { return !find(list(s, "members"), bob.id).at("muted").as_bool(); }), bob.id), bobVoice);

  ann->send(command("voice", {{"room", room}, {"enabled", false}}));
  ann->state([&](const json::object& s) { return voiceOf(s, ann.id).empty(); });
  // A voice id names one stay on air. Going off and on again gives a new one, and so does leaving
  // the room and coming back, so a signal meant for an ended stay names an id that nobody holds
  // any more.
  std::string again = onAir(ann, ann.id, room);
  EXPECT_NE(again, annVoice);

  ann->send(command("leave", {{"room", room}}));
  ann->state(inRoom(""));
  bob->state([&](const json::object& s) { return find(list(s, "members"), ann.id).empty(); });
  enter(ann, room);
  std::string rejoined = onAir(ann, ann.id, room);
  EXPECT_NE(rejoined, again);
  EXPECT_NE(rejoined, annVoice);
}

// A call whose link drops for a moment goes on: the stay on air is held, the
// others keep its voice id, and the returning client resumes it by that id.
// Not resumed within the grace, it is let go, and the call ends with it.
TEST(ChatServer, AStayOnAirOutlivesADroppedLinkUntilResumedOrLetGo) {
  RunningServer server(chatOptions());
  // How long the server holds a stay without its link. The last wait of the test adds it to the
  // usual time limit, because the call cannot end before the grace has run out.
  const auto grace = zemlor::server::Options{}.voiceGrace;
  User ann = connectUser(server.port(), kAnn), bob = connectUser(server.port(), kBob);
  befriend(ann, bob);
  ann->send(command("call", {{"targets", {bob.id}}}));
  std::string room = text(ann->state([](const json::object& s) { return s.contains("call"); }), "room");
  bob->state([](const json::object& s) { return !list(s, "incoming").empty(); });
  bob->send(command("acceptCall", {{"room", room}}));
  bob->state(inRoom(room));
  for (User* user : {&ann, &bob}) (*user)->send(command("voice", {{"room", room}, {"enabled", true}, {"muted", false}}));
  // Both users wait for this, so each voice id is read from the other person's view, the way a
  // peer would learn it.
  auto bothOnAir = [&](const json::object& s) { return !voiceOf(s, ann.id).empty() && !voiceOf(s, bob.id).empty(); };
  std::string bobVoice = voiceOf(ann->state(bothOnAir), bob.id);
  std::string annVoice = voiceOf(bob->state(bothOnAir), ann.id);

  bob.ws.reset();
  // Bob is a friend and a member at once, and the two records part here: the friend record turns
  // offline while the member keeps his voice id.
  auto bobAway = ann->state([&](const json::object& s) { return !find(list(s, "friends"), bob.id).at("online").as_bool(); });
  EXPECT_EQ(voiceOf(bobAway, bob.id), bobVoice) << "the others keep the held stay";
  EXPECT_TRUE(bobAway.contains("call"));
  json::object data = json::parse(R"({"candidate":{"candidate":"","sdpMid":"0"}})").as_object();
  ann->send(command("signal", {{"room", room}, {"from", annVoice}, {"to", bobVoice}, {"data", data}}));
  // Commands of one connection are answered in order. An error for the signal would come before
  // the one for the unknown "probe" command and would name "signal", so the first error naming
  // "probe" shows that there was none.
  ann->send(command("probe"));
  EXPECT_EQ(text(ann->next("error"), "command"), "probe") << "a signal to a held stay is dropped without an error";

  User back = connectUser(server.port(), kBob);
  // The new connection is told right away that it is still in the room and which stay is held for
  // it, before it sends anything.
  EXPECT_EQ(text(back.first, "room"), room);
  EXPECT_EQ(voiceOf(back.first, bob.id), bobVoice);
  // Sending the held id in "voice" claims the old stay. Without that field the command reads as a
  // plain request to go on air.
  back->send(command("voice", {{"room", room}, {"enabled", true}, {"muted", false}, {"voice", bobVoice}}));
  ann->send(command("signal", {{"room", room}, {"from", annVoice}, {"to", bobVoice}, {"data", data}}));
  EXPECT_EQ(text(back->next("signal"), "from"), annVoice) << "the resumed stay hears its peers on the new link";

  // This time nobody comes back, so the grace runs out. Bob's stay is let go, Ann is left alone,
  // and the call is over for her.
  back.ws.reset();
  auto over = ann->state([](const json::object& s) { return !s.contains("call"); }, grace + kWait);
  EXPECT_EQ(text(over, "room"), "") << "alone once the stay was let go, so the call is over";
}

TEST_F(ChatTest, TwoConnectionsOfOneUserStayInStep) {
  User first = connect("token-ann-0123456789abcdef0123456789"), second = connect("token-ann-0123456789abcdef0123456789");
  std::string room = createChannel(first, "Общий", {});
  second->state(roomCount(1));
  enter(first, room);
  // The room belongs to the account and not to the connection: the second window is taken along
  // without sending a "join", and gets the history as well.
  second->state(inRoom(room));
  EXPECT_EQ(text(second->next(), "type"), "history");

  second->send(command("message", {{"room", room}, {"text", "из второго окна"}}));
  EXPECT_EQ(text(first->next("message").at("message").as_object(), "text"), "из второго окна");
  EXPECT_EQ(text(second->next("message").at("message").as_object(), "text"), "из второго окна");

  second.ws.reset();  // the other window stays in the room
  // Had closing one window taken the account out of the room, this message would be refused and
  // would not come back.
  first->send(command("message", {{"room", room}, {"text", "ещё здесь"}}));
  EXPECT_EQ(text(first->next("message").at("message").as_object(), "text"), "ещё здесь");
}

// Whether a command sends anyone a "state": only people whose view it changed
// get one. Each case ends with a probe from every user (an unknown command,
// answered by an error), so every "state" a case sent arrives before it.
TEST_F(ChatTest, SnapshotsGoOnlyToThoseWhoseViewChanged) {
  User ann = connect(kAnn, "Анна"), bob = connect(kBob), cat = connect(kCat);
  befriend(ann, bob);
  std::string room = createChannel(ann, "Своя", {json::string(bob.id)});
  bob->state(roomCount(1));
  enter(ann, room);
  enter(bob, room);
  ann->state(memberCount(2));
  // Cat is no friend of the others and sits in a room of her own. A change that concerns Ann and
  // Bob has to leave her without a state, and the reverse.
  std::string catRoom = createChannel(cat, "Отдельная", {});
  enter(cat, catRoom);

  // Sends the probe and counts the states that arrive ahead of its answer. The comparison adds 1
  // for a state and 0 for other events.
  auto statesBeforeProbe = [](User& user) {
    user->send(command("probe"));
    int states = 0;
    user->until([&](const json::object& e) {
      states += text(e, "type") == "state";
      return text(e, "type") == "error" && text(e, "command") == "probe";
    });
    return states;
  };
  // The rows build on each other and must stay in this order: the second rename repeats the first
  // one's name, going on air "again" needs the row before it, and muting needs Bob to be on air. A
  // repeated command changes nothing, hence its zeros.
  struct Case {
    const char* what;
    User* actor;
    json::object command;
    int ann, bob, cat;  // states each one gets
  } cases[] = {
      {"joining the room one is in", &ann, command("join", {{"room", room}}), 0, 0, 0},
      {"a refused join", &ann, command("join", {{"room", "c999"}}), 0, 0, 0},
      {"a refused rename", &ann, command("name", {{"name", " "}}), 0, 0, 0},
      {"a chat message", &ann, command("message", {{"room", room}, {"text", "привет"}}), 0, 0, 0},
      {"a rename", &ann, command("name", {{"name", "Аня"}}), 1, 1, 0},
      {"renaming to the same name", &ann, command("name", {{"name", "Аня"}}), 0, 0, 0},
      {"going on air", &bob, command("voice", {{"room", room}, {"enabled", true}, {"muted", false}}), 1, 1, 0},
      {"going on air again", &bob, command("voice", {{"room", room}, {"enabled", true}, {"muted", false}}), 0, 0, 0},
      {"muting on air", &bob, command("voice", {{"room", room}, {"enabled", true}, {"muted", true}}), 1, 1, 0},
      {"going off air", &bob, command("voice", {{"room", room}, {"enabled", false}}), 1, 1, 0},
      {"going off air again", &bob, command("voice", {{"room", room}, {"enabled", false}}), 0, 0, 0},
      {"inviting someone who has access", &ann, command("invite", {{"room", room}, {"targets", {bob.id}}}), 0, 0, 0},
      {"a stranger's rename", &cat, command("name", {{"name", "Кошка"}}), 0, 0, 1},
      {"a stranger leaving her room", &cat, command("leave", {{"room", catRoom}}), 0, 0, 1},
  };
  for (auto& c : cases) {
    (*c.actor)->send(c.command);
    int actorStates = statesBeforeProbe(*c.actor);  // once it is answered, the command is done
    // The actor has been probed already, and a second probe would find the queue empty and report
    // 0; so the stored number is used for the actor. The others are probed after that, behind the
    // states the command sent them.
    auto states = [&](User& user) { return &user == c.actor ? actorStates : statesBeforeProbe(user); };
    EXPECT_EQ(states(ann), c.ann) << c.what;
    EXPECT_EQ(states(bob), c.bob) << c.what;
    EXPECT_EQ(states(cat), c.cat) << c.what;
  }
}

TEST(ChatServer, PingsConnectedClients) {
  auto options = chatOptions();
  // Short enough for a ping to arrive well within the time a test waits.
  options.pingInterval = std::chrono::milliseconds(50);
  RunningServer server(options);
  User ann = connectUser(server.port(), "token-ann-0123456789abcdef0123456789");
  EXPECT_TRUE(ann->pinged());
}

// At the product's ping interval: a client that only answers pings, as one
// whose person stays silent on air does, is kept as long as it answers; one
// that has stopped answering is gone before the third ping of the other.
TEST(ChatServer, KeepsAClientThatOnlyAnswersPingsAndDropsOneThatStopped) {
  RunningServer server(chatOptions());
  const auto interval = zemlor::server::Options{}.pingInterval;
  User listener = connectUser(server.port(), kAnn), silent = connectUser(server.port(), kBob);
  befriend(listener, silent);  // from here on the silent one reads nothing, so answers no ping

  int pingsWhenSilentWasDropped = -1;
  // Runs with each event and the number of pings answered so far, and notes that number when Bob
  // first shows as offline. -1 stands for "not dropped yet", so later states cannot overwrite the
  // first finding. A drop between the second and the third ping is noted as 2, which passes the
  // check below.
  auto notice = [&](const json::object& event, int pings) {
    if (text(event, "type") == "state" && !find(list(event, "friends"), silent.id).at("online").as_bool() &&
        pingsWhenSilentWasDropped < 0)
      pingsWhenSilentWasDropped = pings;
  };
  // 150 s in all, five times the interval and more than twice any idle limit.
  EXPECT_TRUE(listener->answerPings(5, interval * 5 + kWait, notice)) << "dropped before the fifth ping";
  EXPECT_GE(pingsWhenSilentWasDropped, 0) << "a client that answers no ping is never dropped";
  EXPECT_LT(pingsWhenSilentWasDropped, 3) << "dropped only after two intervals of silence";
}

TEST(ChatServer, RestartKeepsEverythingStored) {
  // The process id keeps test runs at the same time from using one file.
  auto path = std::filesystem::temp_directory_path() /
              ("zemlor-server-test-" + std::to_string(::getpid()) + ".sqlite");
  // Declared outside the blocks because they carry over from the first server to the second. The
  // block around the first server matters: it has to be gone before the second one opens the file,
  // since a data file in use is refused.
  std::string token, room;
  {
    RunningServer server(chatOptions(path.string()));
    User ann = connectUser(server.port(), "token-ann-0123456789abcdef0123456789", "Анна"), bob = connectUser(server.port(), "token-bob-0123456789abcdef0123456789");
    befriend(ann, bob);
    room = createChannel(ann, "Архив", {json::string(bob.id)});
    enter(ann, room);
    ann->send(command("message", {{"room", room}, {"text", "сохранено"}}));
    ann->next("message");
    // Nobody has signed in with this address, yet the request must be stored and still be there
    // after the restart.
    ann->send(command("friend", {{"email", "nobody@example.com"}}));
    ann->state([](const json::object& s) { return !list(s, "outgoing").empty(); });
    token = signInThroughWebsite(server.port(), server.origin(), "dan@example.com", "Дэн");
  }
  {
    auto options = chatOptions(path.string());
    options.devTokens.clear();  // the tokens must come from the file
    RunningServer server(options);
    User ann = connectUser(server.port(), "token-ann-0123456789abcdef0123456789");
    EXPECT_EQ(text(ann.first, "name"), "Анна");
    // The owner and Bob: the access list comes back whole.
    EXPECT_EQ(list(find(list(ann.first, "rooms"), room), "access").size(), 2u);
    EXPECT_EQ(list(ann.first, "friends").size(), 1u);
    EXPECT_EQ(list(ann.first, "outgoing").size(), 1u);
    ann->send(command("join", {{"room", room}}));
    ann->state(inRoom(room));
    auto history = ann->next();
    ASSERT_EQ(list(history, "messages").size(), 1u);
    EXPECT_EQ(text(list(history, "messages")[0].as_object(), "text"), "сохранено");
    // A token handed out by a sign-in also survives, though it stood in no options.
    User dan = connectUser(server.port(), token);
    EXPECT_EQ(dan.email, "dan@example.com");
  }
  // SQLite may leave its write-ahead log and shared-memory file beside the database, so they are
  // removed with it; a name that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

// Older messages come in pages before a message the page names, to those who
// may read the room; each room in a state carries the time of its newest.
TEST(ChatServer, OlderHistoryComesInPagesToThoseWhoMayReadIt) {
  TempFolder folder;
  std::string data = folder.file("chat.sqlite");
  std::string room, annId;
  {
    RunningServer server(chatOptions(data));
    User ann = connectUser(server.port(), kAnn, "Анна"), bob = connectUser(server.port(), kBob);
    befriend(ann, bob);
    room = createChannel(ann, "Архив", {json::string(bob.id)});
    // Ann's connection ends with this block, and her id is needed afterwards to write messages in
    // her name.
    annId = ann.id;
  }
  constexpr int kWritten = 130;
  // One minute per message, starting at ten o'clock: message 0 is at 10:00, message 65 at 11:05
  // and message 129, the last one, at 12:09. The minute is padded to two digits so that the times
  // have the stored form.
  auto timeOf = [](int i) { return "2026-03-02T" + std::to_string(10 + i / 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00Z"; };
  {
    // Writes straight into the data file between two servers, because the store takes the time of
    // a message as given. The author is the numeric part of Ann's id, "u" cut off.
    zemlor::server::Store owner(data, std::chrono::seconds(5), zemlor::server::Store::Claim::shared);
    for (int i = 0; i < kWritten; ++i) owner.addMessage(room, {std::stoll(annId.substr(1)), "Анна", "сообщение " + std::to_string(i), timeOf(i)});
  }
  RunningServer server(chatOptions(data));
  User bob = connectUser(server.port(), kBob), cat = connectUser(server.port(), kCat);
  EXPECT_EQ(text(find(list(bob.first, "rooms"), room), "last"), timeOf(kWritten - 1));

  // Stops at a history or an error, so the same helper serves the accepted and the refused
  // requests.
  auto page = [&](User& user, json::object ask) {
    user->send(command("history", std::move(ask)));
    return user->until([](const json::object& e) { return text(e, "type") == "history" || text(e, "type") == "error"; });
  };
  auto texts = [](const json::object& history) {
    std::vector<std::string> all;
    for (const auto& m : list(history, "messages")) all.push_back(text(m.as_object(), "text"));
    return all;
  };
  auto latest = page(bob, {{"room", room}});  // not in the room: what an unread count is made from
  // Of the 130 messages the newest 100 come first, numbers 30 to 129. The page before number 30
  // then holds the remaining 30, numbers 0 to 29, oldest first.
  ASSERT_EQ(list(latest, "messages").size(), 100u);
  EXPECT_FALSE(latest.contains("before"));
  std::string oldest = text(list(latest, "messages")[0].as_object(), "id");
  auto older = page(bob, {{"room", room}, {"before", oldest}});
  // A page asked for with "before" repeats it, so a client can tell which request the page
  // answers; the latest page has no such field.
  EXPECT_EQ(text(older, "before"), oldest);
  ASSERT_EQ(texts(older).size(), 30u);
  EXPECT_EQ(texts(older).front(), "сообщение 0");
  EXPECT_EQ(texts(older).back(), "сообщение 29");
  auto start = page(bob, {{"room", room}, {"before", text(list(older, "messages")[0].as_object(), "id")}});
  // Asking before the very first message is no mistake: the answer is an empty page, which tells a
  // client that it has reached the start.
  EXPECT_TRUE(list(start, "messages").empty());

  struct Refused {
    const char* what;
    User& asker;
    json::object ask;
  } refused[] = {
      {"no access", cat, {{"room", room}}},
      {"no such room", bob, {{"room", "c999"}}},
      {"a before that is no message id", bob, {{"room", room}, {"before", "10"}}},
      {"a before that is not text", bob, {{"room", room}, {"before", 10}}},
  };
  for (auto& r : refused) {
    auto answer = page(r.asker, r.ask);
    EXPECT_EQ(text(answer, "type"), "error") << r.what;
    EXPECT_EQ(text(answer, "command"), "history") << r.what;
  }
}

// Each statement that SQLite connections opened while it lives run, as their
// text: the store's own statements, seen without a hook in the store.
class StatementLog {
 public:
  // The registration reaches connections opened from now on, so a log has to be made before the
  // store it is to watch. The pointer is set first, so a connection that starts tracing finds the
  // log in place.
  StatementLog() {
    current() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach));
  }
  // Cancelling affects new connections only: one that is already traced keeps its callback.
  // Clearing the pointer makes that callback do nothing once the log is gone.
  ~StatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&attach));
    current() = nullptr;
  }
  // The callbacks reach the log through one shared pointer, which a copy would not be registered
  // in.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  std::vector<std::string> statements;

 private:
  // SQLite's callbacks are plain functions without an object, so they find the log here. There is
  // one slot for the process, hence one log at a time.
  static StatementLog*& current() {
    static StatementLog* log = nullptr;
    return log;
  }
  // SQLite calls this while it opens a connection; a result other than SQLITE_OK would make the
  // opening fail.
  static int attach(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &traced, nullptr);
    return SQLITE_OK;
  }
  static int traced(unsigned, void*, void* statement, void*) {
    // For this event the third argument is the prepared statement. sqlite3_sql returns its text
    // with the placeholders left in place, so it can be prepared again as it stands.
    if (StatementLog* log = current()) log->statements.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }
};

// SQLite's plan for a statement on the file, one step a line.
std::string queryPlan(const std::string& data, const std::string& sql) {
  // Opens a second, read-only connection to the file and explains the statement there. Its
  // placeholders stay unbound, since explaining a plan does not run the statement. If preparing
  // fails the plan stays empty, and the caller's search for an index step fails with it.
  sqlite3* db = nullptr;
  sqlite3_open_v2(data.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* explain = nullptr;
  std::string plan;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &explain, nullptr) == SQLITE_OK)
    while (sqlite3_step(explain) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)) + std::string("\n");
  sqlite3_finalize(explain);
  sqlite3_close(db);
  return plan;
}

// A page of a room's history is one range of the index on (room, id),
// however far back it starts, so an old page costs what the latest does.
TEST(ChatStore, EveryHistoryPageSearchesOneRangeOfTheRoomsIndex) {
  TempFolder folder;
  std::string data = folder.file("chat.sqlite");
  StatementLog log;
  zemlor::server::Store store(data, std::chrono::seconds(5));
  // Every third message goes to c2, so c1 gets 200 of the 300 and its ids have gaps. Ids start at
  // 1, so c2 holds 1, 4, 7 and so on.
  for (int i = 0; i < 300; ++i)
    store.addMessage(i % 3 ? "c1" : "c2", {1, "Анна", "сообщение " + std::to_string(i), "2026-03-02T10:00:00.000Z"});

  // A "before" of 0 asks for the latest page. For 60 the ids below it are 1 to 59, of which 20
  // belong to c2 (1, 4, up to 58), so c1 has 39 left, less than the 50 asked for.
  struct Page {
    const char* what;
    std::int64_t before;
    std::size_t messages;
  } pages[] = {{"the latest", 0, 50}, {"just older", 290, 50}, {"from the start", 60, 39}};
  for (const auto& page : pages) {
    // Drops what the writes and the previous page left behind, so that the count below is that of
    // one call to history.
    log.statements.clear();
    EXPECT_EQ(store.history("c1", 50, page.before).size(), page.messages) << page.what;
    ASSERT_EQ(log.statements.size(), 1u) << page.what;
    std::string plan = queryPlan(data, log.statements.front());
    // The plan must narrow by room and by id within one index. A scan, or a search by room alone
    // that filters the ids afterwards, does not match. The index may have another name and may
    // cover the query.
    EXPECT_TRUE(std::regex_search(plan, std::regex(R"(SEARCH messages USING (COVERING )?INDEX \w+ \(room=\? AND id<\?\))")))
        << page.what << ":\n" << plan;
  }
}

// A data file from before edits gains the column for their time; its messages
// keep their text and can be edited and deleted.
TEST(ChatStore, AFileFromBeforeEditsIsUpgradedInPlace) {
  TempFolder folder;
  std::string data = folder.file("chat.sqlite");
  { zemlor::server::Store made(data, std::chrono::seconds(5)); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(data.c_str(), &db), SQLITE_OK);
  // Turns the file back into the older form: the column goes, the version number in user_version
  // returns to 1, and two rows are written without the column. The next Store that opens the file
  // has to notice this and upgrade it.
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE messages DROP COLUMN edited; PRAGMA user_version = 1;"
                         "INSERT INTO messages (room, author, name, text, time) VALUES ('c1', 1, 'Анна', 'старое', '2026-03-02T10:00:00.000Z');"
                         "INSERT INTO messages (room, author, name, text, time) VALUES ('c1', 1, 'Анна', 'лишнее', '2026-03-02T10:01:00.000Z');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  zemlor::server::Store store(data, std::chrono::seconds(5));
  auto before = store.history("c1", 50);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].text, "старое");
  // Messages from before the column count as not edited.
  EXPECT_EQ(before[0].edited, "");
  EXPECT_FALSE(store.message("c2", before[0].id));  // another room's id is not this room's message
  EXPECT_TRUE(store.editMessage(before[0].id, "новое", "2026-03-02T11:00:00.000Z"));
  EXPECT_TRUE(store.removeMessage(before[1].id));
  // Removing reports whether there was a message to remove, so the second attempt is false and not
  // an error.
  EXPECT_FALSE(store.removeMessage(before[1].id));
  auto after = store.history("c1", 50);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].text, "новое");
  EXPECT_EQ(after[0].edited, "2026-03-02T11:00:00.000Z");
}

// Rows written before every input was checked: a name with a bidirectional
// override and a stray byte, and an e-mail address that is not UTF-8.
TEST(ChatServer, StoredTextThatBreaksTheRulesNeverReachesAClient) {
  auto path = std::filesystem::temp_directory_path() /
              ("zemlor-server-stored-" + std::to_string(::getpid()) + ".sqlite");
  { RunningServer server(chatOptions(path.string())); }
  {
    // The first server has made the tables and accounts and is gone by now. The rows are changed
    // through SQLite directly, past the checks that the server makes on its inputs.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The token is stored as its hash, so the row for Eve needs sha256Hex of the token that she
    // connects with below.
    std::string sql = "UPDATE accounts SET name = 'Ан\xE2\x80\xAEна\xFF' WHERE email = 'ann@example.com';"
                      "INSERT INTO accounts (id, email, name) VALUES (99, 'eve\xFF@example.com', 'Ева');"
                      "INSERT INTO tokens (hash, account) VALUES ('" + sha256Hex("token-eve-0123456789abcdef0123456789") + "', 99);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    RunningServer server(chatOptions(path.string()));
    User ann = connectUser(server.port(), "token-ann-0123456789abcdef0123456789");
    // The override and the stray byte are dropped and the letters around them stay, so the stored
    // name reads "Анна" again.
    EXPECT_EQ(text(ann.first, "name"), "Анна");

    // Eve's own snapshot cannot be sent as it is: it is held back, and her connection lives on.
    auto eve = Client::open(server.port(), chatTarget(""), credentials("token-eve-0123456789abcdef0123456789")).client;
    ASSERT_TRUE(eve);
    // Client::open is used here because connectUser insists on an opening state. That the first
    // event is "ice" shows that the state was held back and the rest still sent.
    EXPECT_EQ(text(eve->next(), "type"), "ice");
    eve->send(command("dance"));
    EXPECT_EQ(text(eve->next(), "type"), "error");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

std::filesystem::path tempData(const std::string& what) {
  return std::filesystem::temp_directory_path() / ("zemlor-server-" + what + "-" + std::to_string(::getpid()) + ".sqlite");
}

// Also removes the lock file that a server keeps beside its data file.
void removeData(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path.string() + suffix);
}


// Another process holds the data file's write lock: commands that write fail
// quickly with an "error", everyone else is served, and a second server
// refuses to start on the file at all.
TEST(ChatServer, ALockedDataFileFailsOnlyWhatWrites) {
  auto path = tempData("locked");
  {
    RunningServer server(chatOptions(path.string()));
    User ann = connectUser(server.port(), kAnn), bob = connectUser(server.port(), kBob);
    std::string room = createChannel(bob, "Открыт", {});
    // The first server is still running on this path, so the constructor of the second has to
    // throw.
    EXPECT_THROW(zemlor::server::Server{chatOptions(path.string())}, std::runtime_error);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // SQLite sets locks per connection, so this one stands in for another process. It keeps
    // writers out until the ROLLBACK below, while the server can still read, as Bob's entry shows.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Repeated, so that a failed write is seen to leave the connection and the store fit for the
    // next attempt.
    for (int i = 0; i < 3; ++i) {
      ann->send(command("create", {{"name", "Занято"}, {"targets", json::array{}}}));
      EXPECT_EQ(text(ann->next("error"), "command"), "create");
    }
    EXPECT_EQ(signInThroughWebsiteStatus(server, "new@example.com"), 500u);
    enter(bob, room);  // reading goes on
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // With the lock released the same connection writes again, without a restart.
    EXPECT_FALSE(createChannel(ann, "Свободно", {}).empty());
  }
  removeData(path);
}

TEST(ChatServer, LimitsPerAccountAndPerConnection) {
  auto options = chatOptions();
  options.maxConnectionsPerAccount = 2;
  options.maxChannelsPerOwner = 1;
  options.maxPendingRequests = 1;
  // Ann's first connection spends the eight in this order: two creates, two friend requests and
  // four unknown commands. The ninth and tenth are then refused. Refused commands count too. At
  // 0.01 a second a spent one takes 100 seconds to come back, so none does during the test; a
  // command added before the limit shifts the count.
  options.commandBurst = 8;
  options.commandsPerSecond = 0.01;
  RunningServer server(options);
  // The second connection is there to fill the account's quota of two; the third gets 429.
  User ann = connectUser(server.port(), kAnn), again = connectUser(server.port(), kAnn);
  EXPECT_EQ(Client::open(server.port(), chatTarget(""), credentials(kAnn)).status, 429u);
  User bob = connectUser(server.port(), kBob);  // other accounts are not affected

  // Stops at a state as well as an error: a command that was accepted by mistake then yields a
  // text that fails the comparison, without waiting for an error that does not come.
  auto errorText = [&](const json::object& cmd) {
    ann->send(cmd);
    return text(ann->until([](const json::object& e) { return text(e, "type") == "error" || text(e, "type") == "state"; }), "text");
  };
  createChannel(ann, "Один", {});
  EXPECT_EQ(errorText(command("create", {{"name", "Два"}, {"targets", json::array{}}})), "Вы создали слишком много каналов");
  ann->send(command("friend", {{"email", "x@example.com"}}));
  ann->state([](const json::object& s) { return !list(s, "outgoing").empty(); });
  EXPECT_EQ(errorText(command("friend", {{"email", "y@example.com"}})), "Слишком много заявок в друзья ждут ответа");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errorText(command("dance")), "Неизвестная команда");
  EXPECT_EQ(errorText(command("dance")), "Слишком много команд подряд, подождите немного");
  EXPECT_EQ(errorText(command("deleteMessage", {{"room", "c1"}, {"id", "m1"}})), "Слишком много команд подряд, подождите немного");
  bob->send(command("dance"));  // the bucket is per connection
  EXPECT_EQ(text(bob->next("error"), "text"), "Неизвестная команда");
}

// A client that stops reading while a room talks is cut off, by the size of
// its backlog or by a write that makes no progress; the room goes on.
// History pages are counted per account, over all its connections: each
// connection's own command limit let one account keep the store busy.
TEST(ChatServer, HistoryPagesAreCountedPerAccountOverItsConnections) {
  auto options = chatOptions();
  // Three pages for the account: two are taken by the first connection and one by the second.
  // After that both are refused, whichever asks, and the slow refill of one page in 100 seconds
  // does not interfere.
  options.historyPageBurst = 3;
  options.historyPagesPerSecond = 0.01;
  RunningServer server(options);
  User ann = connectUser(server.port(), kAnn), again = connectUser(server.port(), kAnn), bob = connectUser(server.port(), kBob);
  befriend(ann, bob);
  std::string room = createChannel(ann, "Архив", {json::string(bob.id)});

  auto ask = [&](User& user) {
    user->send(command("history", {{"room", room}}));
    auto event = user->until([](const json::object& e) { return text(e, "type") == "history" || text(e, "type") == "error"; });
    return text(event, "type") == "history" ? std::string("page") : text(event, "text");
  };
  EXPECT_EQ(ask(ann), "page");
  EXPECT_EQ(ask(again), "page");
  EXPECT_EQ(ask(ann), "page");
  EXPECT_EQ(ask(again), "Слишком много команд подряд, подождите немного");
  EXPECT_EQ(ask(ann), "Слишком много команд подряд, подождите немного");
  EXPECT_EQ(ask(bob), "page");  // another account has pages of its own
  // Entering does not draw on the used-up pages; otherwise Ann would get no history here and enter
  // would fail.
  enter(ann, room);  // a room entered still comes with its latest messages
}

TEST(ChatServer, ClientsThatStopReadingAreCutOff) {
  // Each case sets one limit low and puts the other out of reach. With 64 KiB of backlog the
  // deadline is a minute; with 200 ms for a write the backlog may grow to 64 MiB, far more than
  // the test sends.
  struct Case {
    const char* what;
    std::size_t queued;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"backlog", 64 * 1024, std::chrono::milliseconds(60000)},
      {"write deadline", 64 << 20, std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    auto options = chatOptions();
    options.maxQueuedBytes = c.queued;
    options.writeDeadline = c.deadline;
    // Ann posts 3000 messages in a row, which the usual command limit would stop.
    options.commandBurst = 10000;
    RunningServer server(options);
    User ann = connectUser(server.port(), kAnn), bob = connectUser(server.port(), kBob);
    befriend(ann, bob);
    std::string room = createChannel(ann, "Поток", {json::string(bob.id)});
    bob->state(roomCount(1));
    enter(ann, room);
    enter(bob, room);
    std::string words;
    // 1900 letters of two bytes each: below the limit of 2000 characters, and 3800 bytes a
    // message, so 3000 of them make about 11.4 MB.
    for (int i = 0; i < 1900; ++i) words += "ж";
    for (int i = 0; i < 3000; ++i) {  // about 12 MB, more than the sockets hold
      ann->send(command("message", {{"room", room}, {"text", words}}));
      // Ann reads each message back before she sends the next and so does not fall behind herself.
      // Bob reads nothing after entering, and his backlog is the one that grows.
      ann->next("message");
    }
    EXPECT_TRUE(bob->closedByServer()) << c.what;
  }
}

TEST(ChatServer, RequestHeadersMustArriveInTime) {
  auto options = chatOptions();
  options.headerDeadline = std::chrono::milliseconds(100);
  RunningServer server(options);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // The empty line that ends the headers is missing, so the request stays unfinished and the
  // server can do nothing but wait or give up.
  asio::write(socket, asio::buffer(std::string("GET /register HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  char byte;
  beast::error_code ec;
  bool done = false;
  socket.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  EXPECT_TRUE(runUntil(ioc, [&] { return done; }));
  // eof means that the server closed the connection without sending a byte; an answer would
  // complete the read with no error.
  EXPECT_EQ(ec, asio::error::eof);
}

// A plain HTTP connection kept open between requests, written byte for byte.
class RawConnection {
 public:
  // The source address can be chosen because the server counts connections by address.
  explicit RawConnection(unsigned short port, const std::string& from = "127.0.0.1") { connectFrom(ioc_, stream_, port, from); }
  // Writes the request and leaves the answer unread. Returns once the server's
  // side has acknowledged every byte: the request then waits in its socket.
  // Or once the server has closed the connection: the bytes it never read stay
  // unacknowledged, and each refused connection waited all of kWait (up to
  // 20 s for the slot test, against 0.1 s).
  void put(const std::string& request) {
    asio::write(stream_.socket(), asio::buffer(request));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    int unacknowledged = 0;
    while (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           !closedByServer() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The status of the next answer; 0 when none comes in time.
  unsigned answer() {
    // The read is asynchronous so that runUntil can give up on it; a blocking read would hang the
    // test when no answer comes. Bytes read beyond this answer stay in buffer_ for the next call
    // or for readToEnd.
    http::response<http::string_body> response;
    bool done = false;
    beast::error_code ec;
    http::async_read(stream_, buffer_, response, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    return runUntil(ioc_, [&] { return done; }) && !ec ? response.result_int() : 0;
  }
  // Everything the server sends until it closes the connection; nullopt when it does not close in time.
  std::optional<std::string> readToEnd() {
    // Starts with what answer may have read ahead, so nothing the server sent is lost between the
    // two.
    std::string received = beast::buffers_to_string(buffer_.data());
    char chunk[4096];
    for (;;) {
      bool done = false;
      beast::error_code ec;
      std::size_t size = 0;
      stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t n) { ec = e, size = n, done = true; });
      if (!runUntil(ioc_, [&] { return done; })) return std::nullopt;
      received.append(chunk, size);
      // An error of whatever kind counts as the end, a reset as much as an orderly close. The
      // bytes are appended first, so data that came with the last read is kept.
      if (ec) return received;
    }
  }

 private:
  bool closedByServer() {
    // A timeout of 0 makes this a look and not a wait. POLLRDHUP has to be asked for; POLLHUP and
    // POLLERR are reported without being asked.
    pollfd watch{stream_.socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // The stream is built from the context, so the context has to be declared before it; it is then
  // also destroyed after it.
  asio::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buffer_;
};

// A sign-out that the server reads after a connection's upgrade was checked but
// before the upgrade is done: the token was good when checked, yet the
// connection must not open on it. Which of the two requests the server takes
// first is up to the kernel, so the race runs several times, each with its own
// token; in no round may the connection open.
TEST(ChatServer, ATokenRevokedWhileItsUpgradeIsInFlightIsRefusedAtConnect) {
  RunningServer server(chatOptions());
  const std::string host = "Host: 127.0.0.1\r\n";
  for (int round = 0; round < 10; ++round) {
    std::string token = signInThroughWebsite(server.port(), server.origin(), "r" + std::to_string(round) + "@example.com", "Гость");
    RawConnection upgrading(server.port()), signingOut(server.port());
    // Both connections are accepted and wait for their next request.
    for (RawConnection* connection : {&upgrading, &signingOut}) {
      // The 404 proves that the server has accepted the connection and kept it open. Without this
      // round, the server might still have to accept one of the two when the race starts.
      connection->put("GET /nothing-here HTTP/1.1\r\n" + host + "\r\n");
      ASSERT_EQ(connection->answer(), 404u);
    }
    {
      // The server's thread is held while both requests arrive, so it reads them in one go.
      Pause pause(server.context());
      upgrading.put("GET /ws/account HTTP/1.1\r\n" + host +
                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Zemlor-Session: " + token +
                    "\r\nAuthorization: Bearer " + kKey + "\r\n\r\n");
      std::string body = "{}";
      signingOut.put("POST /api/desktop/logout HTTP/1.1\r\n" + host + "Origin: " + server.origin() +
                     "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    ASSERT_EQ(signingOut.answer(), 200u);
    auto received = upgrading.readToEnd();
    // An empty optional means that the server had not closed the connection in time, that is, the
    // upgrade went through.
    ASSERT_TRUE(received) << "round " << round << ": the connection stayed open";
    // A connection that opens begins with a "state" event, so its absence shows that the revoked
    // token brought no account data, even for a moment.
    EXPECT_EQ(received->find("state"), std::string::npos) << "round " << round << ": " << *received;
  }
}

// The server in a child process that has room for only a few more descriptors,
// its log in a file: each failed accept writes one line there.
class ServerOutOfDescriptors {
 public:
  static constexpr int kSpareDescriptors = 4;

  explicit ServerOutOfDescriptors(const std::filesystem::path& log) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    // The child becomes the server and the parent goes on with the test. The port comes through
    // the pipe after the child has set its limit. The parent closes its own writing end first, so
    // if the child dies early the read ends with no data instead of blocking.
    pid_ = ::fork();
    if (pid_ == 0) serve(log, pipeEnds[1]);
    ::close(pipeEnds[1]);
    bool told = ::read(pipeEnds[0], &port_, sizeof port_) == sizeof port_;
    ::close(pipeEnds[0]);
    if (!told) throw std::runtime_error("the server process did not start");
  }
  ~ServerOutOfDescriptors() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned short port() const { return port_; }

 private:
  // Runs in the child and leaves through _exit on every path, so the child does not return into
  // the test or run the parent's exit handlers.
  [[noreturn]] static void serve(const std::filesystem::path& log, int portPipe) {
    int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(logFile, STDERR_FILENO);
    ::close(logFile);
    try {
      auto options = chatOptions();
      options.headerDeadline = std::chrono::minutes(1);  // accepted connections keep their descriptors
      zemlor::server::Server server(options);
      // Listening comes before the count below, so that the descriptors the server needs for
      // itself are already open when the limit is set.
      unsigned short port = server.listen();
      // New descriptors take the lowest free numbers below the limit: the limit
      // goes just above the first few free ones.
      std::set<int> open;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
      int limitFd = 0;
      // Walks up the numbers until four free ones are found. With 0, 1, 2, 3 and 5 open, the free
      // ones are 4, 6, 7 and 8, and the loop ends with limitFd at 9. As the limit is one above the
      // highest number allowed, 8 is the last descriptor the process can get.
      for (int free = 0; free < kSpareDescriptors; ++limitFd) free += !open.contains(limitFd);
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(limitFd);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
      // Sent last, so that a parent that knows the port can rely on the limit being in force.
      if (::write(portPipe, &port, sizeof port) != sizeof port) ::_exit(1);
      server.run();
    } catch (...) {
    }
    ::_exit(1);
  }

  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Counts lines and not occurrences. A file that cannot be opened counts as 0, so a caller can ask
// before the log has been written.
std::size_t countLines(const std::filesystem::path& file, std::string_view part) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

// Out of descriptors, accept fails at once every time it is tried: the server
// waits before trying again instead of spinning on it, and serves again once
// descriptors are free.
TEST(ChatServer, AfterAcceptErrorsTheServerBacksOffAndServesAgain) {
  auto log = tempData("accept-log");
  ServerOutOfDescriptors server(log);
  std::vector<std::unique_ptr<RawConnection>> held;
  // 32 connections against four spare descriptors. Connecting succeeds without an accept, because
  // the kernel finishes the handshake for connections in the listen queue.
  for (int i = 0; i < 8 * ServerOutOfDescriptors::kSpareDescriptors; ++i)
    held.push_back(std::make_unique<RawConnection>(server.port()));  // the kernel completes them all

  auto failedAccepts = [&] { return countLines(log, "accept failed"); };
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (failedAccepts() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(failedAccepts(), 0u);
  // Over one second a server that waits 100 ms between tries fails about ten
  // times; one that spins fails many thousands of times.
  std::size_t before = failedAccepts();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Three times the ten or so expected, which leaves room for uneven timing and is still far below
  // what a spinning server would log.
  EXPECT_LE(failedAccepts() - before, 30u);

  // Closing the clients lets the server give up their descriptors. The request after it needs a
  // fresh accept, so the 404 shows that the server is accepting again.
  held.clear();
  EXPECT_EQ(httpRequest(server.port(), http::verb::get, "/nothing-here").status, 404u);
  std::filesystem::remove(log);
}

TEST(ChatServer, FailedUpgradesAreRateLimitedPerAddress) {
  auto options = chatOptions();
  // The wrong token and the missing key use up one failure each. The third attempt has valid
  // credentials and is still refused, so the limit is checked ahead of them, and the slow refill
  // cannot help within the test.
  options.failedUpgradeBurst = 2;
  options.failedUpgradesPerSecond = 0.01;
  RunningServer server(options);
  EXPECT_EQ(Client::open(server.port(), chatTarget(""), credentials("guess-one")).status, 401u);
  EXPECT_EQ(Client::open(server.port(), chatTarget(""), {{"X-Zemlor-Session", kAnn}}).status, 403u);
  EXPECT_EQ(Client::open(server.port(), chatTarget(""), credentials(kAnn)).status, 429u);
}

// One address holding every connection slot would lock everyone else out;
// it gets a share, and another address is still served.
TEST(ChatServer, OneAddressCannotTakeEveryConnectionSlot) {
  auto options = chatOptions();
  options.maxConnections = 16;
  RunningServer server(options);
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  std::size_t served = 0;
  // Tries to fill every slot from one address. A connection counts as served when it gets its
  // answer, and it is held open afterwards so that it goes on taking a slot.
  for (std::size_t i = 0; i < options.maxConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    // Writing to a connection that the server has already closed can throw, which is one of the
    // ways a refusal shows up here.
    try {
      held.back()->put("GET /nothing-here HTTP/1.1\r\n" + host + "\r\n");
      if (held.back()->answer() == 404u) ++served;  // kept alive: the slot stays taken
    } catch (const std::exception&) {
      // closed at once: it holds no slot
    }
  }
  // Both ends are checked: the address gets some connections, but not all 16. The last request
  // comes from another loopback address and has to be served while the first still holds its
  // share.
  EXPECT_GT(served, 0u);
  EXPECT_LT(served, options.maxConnections);
  EXPECT_EQ(httpRequest(server.port(), http::verb::get, "/nothing-here", "", {}, "127.0.0.2").status, 404u);
}

TEST(ChatServer, DataIsPrivateAndDevTokensAreLong) {
  auto home = std::filesystem::temp_directory_path() / ("zemlor-server-home-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  auto options = chatOptions("");
  {
    RunningServer server(options);
    User ann = connectUser(server.port(), kAnn);
    createChannel(ann, "Личное", {});
  }
  // Masks the mode down to the read, write and execute bits, so that a special bit on a folder
  // does not disturb the comparison. The folder must be open to its owner alone (0700), and so
  // must the files (0600).
  auto mode = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions() & std::filesystem::perms::all; };
  using std::filesystem::perms;
  EXPECT_EQ(mode(home / "zemlor"), perms::owner_all);
  for (const char* file : {"zemlor-server.sqlite", "zemlor-server.sqlite.lock"})
    EXPECT_EQ(mode(home / "zemlor" / file), perms::owner_read | perms::owner_write) << file;
  std::filesystem::remove_all(home);

  options = chatOptions();
  // One token of 31 characters is enough for the constructor to refuse the options; the tokens the
  // other tests use have 36.
  options.devTokens = {{"short@example.com", std::string(31, 't')}};
  EXPECT_THROW(zemlor::server::Server{options}, std::runtime_error);
}

TEST(ServerOptions, SecretsComeFromTheEnvironmentOrFiles) {
  auto file = std::filesystem::temp_directory_path() / ("zemlor-server-secrets-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    out << "from-a-file\n";
  }
  ::setenv("ZEMLOR_SERVER_DEV_TOKENS", "a@example.com=one b@example.com=two", 1);
  zemlor::server::Options options;
  // parseOptions returns a value when it fails and nullopt when it succeeds. A named file that is
  // missing is a failure, even though the environment has tokens to offer.
  EXPECT_TRUE(zemlor::server::parseOptions({"--dev-tokens-file", file.string() + "x"}, options));  // no such file yet
  ::unsetenv("ZEMLOR_SERVER_DEV_TOKENS");
  {
    std::ofstream out(file.string() + "x");
    out << "c@example.com=three\n";
  }
  // Starts from fresh options, so that nothing the failed attempt may have set is mistaken for a
  // result of the next one.
  options = {};
  ::setenv("ZEMLOR_SERVER_KEY", "from-the-environment", 1);
  EXPECT_EQ(zemlor::server::parseOptions({"--dev-tokens-file", file.string() + "x"}, options), std::nullopt);
  EXPECT_EQ(options.key, "from-the-environment");
  ASSERT_EQ(options.devTokens.size(), 1u);
  EXPECT_EQ(options.devTokens[0].second, "three");
  // The environment still holds a key here, and the file named on the command line wins over it.
  // The line break at the end of the file is not part of the key.
  EXPECT_EQ(zemlor::server::parseOptions({"--key-file", file.string()}, options), std::nullopt);
  EXPECT_EQ(options.key, "from-a-file");
  ::unsetenv("ZEMLOR_SERVER_KEY");
  ::setenv("ZEMLOR_SERVER_DEV_TOKENS", "a@example.com=one b@example.com=two", 1);
  options = {};
  EXPECT_EQ(zemlor::server::parseOptions({}, options), std::nullopt);
  // In the variable the pairs are separated by a space, and each is split at its equals sign into
  // address and token.
  EXPECT_EQ(options.devTokens.size(), 2u);
  ::unsetenv("ZEMLOR_SERVER_DEV_TOKENS");
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "x");
}

}  // namespace
