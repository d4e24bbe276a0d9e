#include "hub.h"

#include "common/secrets.h"
#include "text.h"
#include "turn.h"

#include <algorithm>
#include <charconv>
#include <exception>

namespace zemlor::server {

namespace json = boost::json;

namespace {

// Lower-case hex of `count` random bytes: the names of rooms and voice seats.
std::string randomHex(std::size_t count) { return hex(randomBytes(count)); }

// Texts of refusals, shown to the user by the page.
constexpr const char* kBadCommand = "Некорректная команда";
constexpr const char* kCommandTooLarge = "Команда слишком большая";
constexpr const char* kUnknownCommand = "Неизвестная команда";
constexpr const char* kUnknownRoom = "Комната не найдена";
constexpr const char* kNoAccess = "У вас нет доступа к этой комнате";
constexpr const char* kNotInRoom = "Вы не находитесь в этой комнате";
constexpr const char* kNotOwner = "Приглашать может только владелец канала";
constexpr const char* kTooManyTargets = "Выбрано слишком много людей";
constexpr const char* kNoTargets = "Выберите хотя бы одного друга";
constexpr const char* kNotFriend = "Можно выбрать только друзей";
constexpr const char* kBadChannelName = "Название канала должно содержать от 1 до 32 символов";
constexpr const char* kBadName = "Ник должен содержать от 1 до 32 символов";
constexpr const char* kTextTooLong = "Сообщение длиннее 2000 символов";
constexpr const char* kEmptyText = "Сообщение пустое";
constexpr const char* kUnknownMessage = "Сообщение не найдено";
constexpr const char* kNotYourMessage = "Изменять можно только свои сообщения";
constexpr const char* kMayNotDelete = "Удалять чужие сообщения может только владелец канала";
constexpr const char* kBadEmail = "Некорректный адрес почты";
constexpr const char* kOwnEmail = "Это ваш собственный адрес";
constexpr const char* kAlreadyFriends = "Вы уже друзья";
constexpr const char* kNoRequest = "Заявка в друзья не найдена";
constexpr const char* kNoCall = "Звонок не найден";
constexpr const char* kNotOnAir = "Вы не в эфире";
constexpr const char* kNoPeer = "Собеседник не в эфире";
constexpr const char* kServerFault = "Сервер не смог выполнить команду";
constexpr const char* kTooManyCommands = "Слишком много команд подряд, подождите немного";
constexpr const char* kTooManyChannels = "Вы создали слишком много каналов";
constexpr const char* kTooManyRequests = "Слишком много заявок в друзья ждут ответа";

constexpr std::size_t kMaxEchoedType = 32;  // bytes of a command's type repeated in an "error"

constexpr const char* kDefaultPersonName = "Пользователь";
constexpr const char* kDefaultChannelName = "Канал";

struct Refusal {
  const char* text;
};

std::string personId(AccountId id) { return "u" + std::to_string(id); }
std::string channelRoom(std::int64_t id) { return "c" + std::to_string(id); }
std::string messageId(std::int64_t id) { return "m" + std::to_string(id); }

// Parses ids of the form <prefix><decimal>; anything else is no id.
std::optional<std::int64_t> parseId(std::string_view text, char prefix) {
  if (text.size() < 2 || text.front() != prefix) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::string textField(const json::object& command, std::string_view key) {
  const json::value* value = command.if_contains(key);
  if (!value || !value->is_string()) throw Refusal{kBadCommand};
  return std::string(value->get_string());
}

bool boolField(const json::object& command, std::string_view key) {
  const json::value* value = command.if_contains(key);
  if (!value || !value->is_bool()) throw Refusal{kBadCommand};
  return value->get_bool();
}

// The one rule for a message's text, new or edited.
void checkMessageText(const std::string& text) {
  if (utf16Length(text) > kMaxMessageLength) throw Refusal{kTextTooLong};
  if (!hasVisibleCharacter(text)) throw Refusal{kEmptyText};
}

// The part of the address before "@" when it makes a valid name.
std::string defaultName(const std::string& email) {
  return cleanName(email.substr(0, email.find('@'))).value_or(kDefaultPersonName);
}

// At most `limit` bytes of valid UTF-8 text, cut at a character boundary.
std::string utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::set<AccountId> united(std::set<AccountId> a, const std::set<AccountId>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

Hub::Hub(Store& store, const Options& options, Later later)
    : store_(store), options_(options), later_(std::move(later)), iceServers_(options.ice) {
  // Chat messages and signals reach their addressees directly and change no snapshot.
  handlers_ = {
      {"join", {&Hub::onJoin, true}},           {"leave", {&Hub::onLeave, true}},
      {"create", {&Hub::onCreate, true}},       {"invite", {&Hub::onInvite, true}},
      {"call", {&Hub::onCall, true}},           {"acceptCall", {&Hub::onAcceptCall, true}},
      {"declineCall", {&Hub::onDeclineCall, true}}, {"hangup", {&Hub::onHangup, true}},
      {"friend", {&Hub::onFriend, true}},       {"acceptFriend", {&Hub::onAcceptFriend, true}},
      {"declineFriend", {&Hub::onDeclineFriend, true}}, {"name", {&Hub::onName, true}},
      {"message", {&Hub::onMessage, false}},    {"voice", {&Hub::onVoice, true}},
      {"editMessage", {&Hub::onEditMessage, false}}, {"deleteMessage", {&Hub::onDeleteMessage, false}},
      {"signal", {&Hub::onSignal, false}},      {"history", {&Hub::onHistory, false}},
  };
  lastMessage_ = store_.latestMessageTimes();
  for (auto& row : store_.accounts()) {
    users_[row.id] = User{row.id, row.email, storedName(row.name, defaultName(row.email))};
    idsByEmail_[row.email] = row.id;
  }
  for (auto [a, b] : store_.friendships()) friends_[a].insert(b);
  for (auto& request : store_.friendRequests()) requests_.insert(request);
  for (auto& row : store_.channels())
    channels_[row.id] = Channel{row.id, storedName(row.name, kDefaultChannelName), row.owner, row.access};
}

// Names written before the naming rule existed are cleaned whenever they are
// loaded; a name with nothing usable left gets the default.
std::string Hub::storedName(const std::string& stored, const std::string& fallback) {
  if (cleanName(stored) == stored) return stored;
  std::string name = salvageName(stored);
  return name.empty() ? fallback : name;
}

// ---- accounts and tokens -------------------------------------------------

AccountId Hub::signIn(const std::string& email, const std::string& name, const std::string& via) {
  auto wanted = cleanName(name);
  if (User* user = userByEmail(email)) {
    if (wanted && *wanted != user->name) {
      rename(*user, *wanted);
      publish(audience(*user));
    }
    store_.signedInVia(user->id, via);
    return user->id;
  }
  std::string initial = wanted ? *wanted : defaultName(email);
  AccountId id = store_.addAccount(email, initial);
  store_.signedInVia(id, via);
  users_[id] = User{id, email, initial};
  idsByEmail_[email] = id;
  // Nobody online sees a new account: requests to its address show only the address.
  return id;
}

std::optional<AccountId> Hub::redeem(const std::string& invitation, const std::string& token) {
  auto nameOfNewAccount = [](const InvitationRow& invited) {
    auto wanted = cleanName(invited.name);
    return wanted ? *wanted : defaultName(invited.email);
  };
  auto redeemed = store_.redeemInvitation(tokenHash(invitation), tokenHash(token), std::chrono::system_clock::now(),
                                          nameOfNewAccount);
  if (!redeemed) return std::nullopt;
  if (redeemed->created) {
    const std::string& email = redeemed->invited.email;
    users_[redeemed->account] = User{redeemed->account, email, nameOfNewAccount(redeemed->invited)};
    idsByEmail_[email] = redeemed->account;
  }
  return redeemed->account;
}

bool Hub::mayEnter(AccountId account) { return !store_.revoked(account); }

void Hub::addToken(const std::string& token, AccountId account) { store_.addToken(tokenHash(token), account); }

std::optional<AccountId> Hub::accountForToken(const std::string& token) {
  return store_.tokenAccount(tokenHash(token));
}

bool Hub::tokenWithdrawn(const std::string& token) {
  return store_.withdrawnToken(tokenHash(token));
}

bool Hub::revokeToken(const std::string& token) {
  std::string hash = tokenHash(token);
  bool removed = store_.removeToken(hash);
  for (auto& [peer, connection] : connections_)
    if (connection.tokenHash == hash) peer->close();
  return removed;
}

void Hub::closeWithdrawn() {
  for (auto& [peer, connection] : connections_)
    if (store_.tokenAccount(connection.tokenHash) != connection.account) peer->close();
}

// ---- connections ---------------------------------------------------------

void Hub::connect(Peer& peer, AccountId account, const std::string& token, const std::string& name) {
  connections_.insert_or_assign(
      &peer, Connection{account, tokenHash(token), TokenBucket(options_.commandsPerSecond, options_.commandBurst), {}, {}});
  User& user = userById(account);
  user.peers.push_back(&peer);
  // A name that breaks the rule is ignored: the account keeps the one it has.
  auto wanted = cleanName(name);
  if (wanted && *wanted != user.name) {
    try {
      rename(user, *wanted);
    } catch (const std::exception&) {
      // The stored name stays; the connection is still worth having.
    }
  }
  // Written before the snapshot goes out: whoever has the snapshot finds the account online.
  seen(user);
  publish(audience(user));
  sendIce(peer, account);
}

// For the owner's list of people; the chat goes on without it.
void Hub::seen(const User& user) {
  try {
    store_.seen(user.id, online(user));
  } catch (const std::exception&) {
  }
}

// The fixed servers, and the TURN servers with credentials of this account.
void Hub::sendIce(Peer& peer, AccountId account) {
  json::array servers = iceServers_;
  if (!options_.turnUrls.empty())
    servers.push_back(turnServer(options_.turnUrls, options_.turnSecret, account, std::chrono::system_clock::now()));
  sendTo(peer, json::object{{"type", "ice"}, {"servers", std::move(servers)}});
}

void Hub::disconnect(Peer& peer) {
  auto found = connections_.find(&peer);
  if (found == connections_.end()) return;
  User& user = userById(found->second.account);
  std::set<AccountId> before = audience(user);
  connections_.erase(found);
  std::erase(user.peers, &peer);
  if (user.voicePeer == &peer) holdStay(user);
  if (user.peers.empty() && !held(user)) moveTo(user, "");
  publish(united(before, audience(user)));
  seen(user);
}

// The voice goes peer to peer and needs the chat link only to set up: a link
// that drops for a moment should cost nobody their call. The stay keeps its
// room and voice id, so the others keep their connections to it, until the
// person's client resumes it ("voice" naming that id) or the grace runs out.
void Hub::holdStay(User& user) {
  user.voicePeer = nullptr;
  const int hold = ++user.holds;
  later_(options_.voiceGrace, [this, id = user.id, hold] { releaseStay(id, hold); });
}

void Hub::releaseStay(AccountId id, int hold) {
  User& user = userById(id);
  if (user.holds != hold || !held(user)) return;  // resumed, or gone from the air meanwhile
  std::set<AccountId> before = audience(user);
  goOffAir(user);
  if (user.peers.empty()) moveTo(user, "");
  publish(united(before, audience(user)));
}

void Hub::command(Peer& peer, std::string_view text) {
  auto connection = connections_.find(&peer);
  if (connection == connections_.end()) return;
  User& user = userById(connection->second.account);

  std::string type;
  auto refuse = [&](const char* message) {
    sendTo(peer, json::object{{"type", "error"}, {"command", type}, {"text", message}});
  };
  // Measured before parsing: a large command costs nothing but this answer.
  if (text.size() > kMaxCommandBytes) return refuse(kCommandTooLarge);
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (!ec && value.is_object())
    if (auto* field = value.get_object().if_contains("type"); field && field->is_string())
      type = utf8Prefix(field->get_string(), kMaxEchoedType);
  if (!connection->second.commands.take()) return refuse(kTooManyCommands);
  if (ec || !value.is_object() || type.empty()) return refuse(kBadCommand);
  auto handler = handlers_.find(type);
  if (handler == handlers_.end()) return refuse(kUnknownCommand);
  // Whoever saw the user before or after the command may see something new.
  std::set<AccountId> before = handler->second.changesViews ? audience(user) : std::set<AccountId>{};
  bool changed = false;
  try {
    changed = (this->*handler->second.run)(user, peer, value.get_object());
  } catch (const Refusal& refusal) {
    return refuse(refusal.text);  // nothing changed, so there is nothing to publish
  } catch (const std::exception&) {
    // A failed write to the data file: nothing in memory changed before it.
    return refuse(kServerFault);
  }
  if (changed) publish(united(before, audience(user)));
}

// ---- rooms ---------------------------------------------------------------

bool Hub::onJoin(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  if (room == user.room) return false;
  if (!maySee(user, room)) throw Refusal{kUnknownRoom};
  if (!channel(room)) throw Refusal{kNoAccess};  // a call one is rung for: entered by accepting it
  moveTo(user, room);
  return true;
}

bool Hub::onLeave(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  if (room.empty() || room != user.room) throw Refusal{kNotInRoom};
  moveTo(user, "");
  return true;
}

bool Hub::onCreate(User& user, Peer&, const json::object& command) {
  auto name = cleanName(textField(command, "name"));
  if (!name) throw Refusal{kBadChannelName};
  auto owned = std::count_if(channels_.begin(), channels_.end(), [&](auto& entry) { return entry.second.owner == user.id; });
  if (static_cast<std::size_t>(owned) >= options_.maxChannelsPerOwner) throw Refusal{kTooManyChannels};
  std::vector<AccountId> access{user.id};
  for (AccountId id : friendTargets(user, command, 0, kMaxInviteTargets)) access.push_back(id);
  std::int64_t id = store_.addChannel(*name, user.id, access);
  channels_[id] = Channel{id, *name, user.id, access};
  return true;
}

bool Hub::onInvite(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  Channel* target = channel(room);
  if (!target || !maySee(user, room)) throw Refusal{kUnknownRoom};
  if (target->owner != user.id) throw Refusal{kNotOwner};
  std::vector<AccountId> added;
  for (AccountId id : friendTargets(user, command, 1, kMaxInviteTargets))
    if (!contains(target->access, id)) added.push_back(id);
  if (added.empty()) return false;
  store_.grantAccess(target->id, added);
  target->access.insert(target->access.end(), added.begin(), added.end());
  return true;
}

// ---- calls ---------------------------------------------------------------

bool Hub::onCall(User& user, Peer&, const json::object& command) {
  std::vector<AccountId> targets = friendTargets(user, command, 1, kMaxCallTargets);
  std::string room = "k" + randomHex(8);
  calls_[room] = Call{{}, {targets.begin(), targets.end()}, user.id};
  moveTo(user, room);
  return true;
}

// The call named by the command stops ringing for the user, who answered it
// one way or the other; its room is returned.
std::string Hub::answerRingingCall(User& user, const json::object& command) {
  std::string room = textField(command, "room");
  auto call = calls_.find(room);
  if (call == calls_.end() || !call->second.ringing.contains(user.id)) throw Refusal{kNoCall};
  call->second.ringing.erase(user.id);
  return room;
}

bool Hub::onAcceptCall(User& user, Peer&, const json::object& command) {
  moveTo(user, answerRingingCall(user, command));
  return true;
}

bool Hub::onDeclineCall(User& user, Peer&, const json::object& command) {
  endCallIfOver(answerRingingCall(user, command));
  return true;
}

bool Hub::onHangup(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  if (room != user.room || !calls_.contains(room)) throw Refusal{kNoCall};
  moveTo(user, "");
  return true;
}

void Hub::moveTo(User& user, const std::string& room) {
  if (user.room == room) return;
  goOffAir(user);
  std::string old = std::exchange(user.room, room);
  if (!old.empty()) {
    auto& people = occupants_[old];
    std::erase(people, user.id);
    if (people.empty()) occupants_.erase(old);
    if (auto call = calls_.find(old); call != calls_.end()) call->second.members.erase(user.id);
  }
  if (!room.empty()) {
    occupants_[room].push_back(user.id);
    if (auto call = calls_.find(room); call != calls_.end()) call->second.members.insert(user.id);
  }
  if (!old.empty()) endCallIfOver(old);
}

// A call lives while two people are in it, or one is in it and someone still rings.
void Hub::endCallIfOver(const std::string& room) {
  auto call = calls_.find(room);
  if (call == calls_.end()) return;
  const Call& c = call->second;
  if (!c.members.empty() && (c.members.size() >= 2 || !c.ringing.empty())) return;
  std::set<AccountId> members = c.members;
  calls_.erase(call);
  occupants_.erase(room);
  for (AccountId id : members) {
    User& member = userById(id);
    goOffAir(member);
    member.room.clear();
  }
}

// ---- friends -------------------------------------------------------------

bool Hub::onFriend(User& user, Peer&, const json::object& command) {
  std::string email = lowerAscii(trim(textField(command, "email")));
  if (!validEmail(email)) throw Refusal{kBadEmail};
  if (email == user.email) throw Refusal{kOwnEmail};
  User* other = userByEmail(email);
  if (other && friends_[user.id].contains(other->id)) throw Refusal{kAlreadyFriends};
  if (other && requests_.contains({other->id, user.email})) {
    // Both asked each other: that is an agreement.
    store_.addFriendship(user.id, user.email, other->id, other->email);
    friends_[user.id].insert(other->id);
    friends_[other->id].insert(user.id);
    requests_.erase({other->id, user.email});
    requests_.erase({user.id, other->email});
    return true;
  }
  if (requests_.contains({user.id, email})) return false;
  auto pending = std::count_if(requests_.begin(), requests_.end(), [&](auto& request) { return request.first == user.id; });
  if (static_cast<std::size_t>(pending) >= options_.maxPendingRequests) throw Refusal{kTooManyRequests};
  store_.addFriendRequest(user.id, email);
  requests_.insert({user.id, email});
  return true;
}

bool Hub::onAcceptFriend(User& user, Peer&, const json::object& command) {
  auto id = parseId(textField(command, "to"), 'u');
  if (!id || !users_.contains(*id) || !requests_.contains({*id, user.email})) throw Refusal{kNoRequest};
  User& requester = userById(*id);
  store_.addFriendship(user.id, user.email, requester.id, requester.email);
  friends_[user.id].insert(requester.id);
  friends_[requester.id].insert(user.id);
  requests_.erase({requester.id, user.email});
  requests_.erase({user.id, requester.email});
  return true;
}

bool Hub::onDeclineFriend(User& user, Peer&, const json::object& command) {
  auto id = parseId(textField(command, "to"), 'u');
  if (!id || !requests_.contains({*id, user.email})) throw Refusal{kNoRequest};
  store_.removeFriendRequest(*id, user.email);
  requests_.erase({*id, user.email});
  return true;
}

// ---- profile, chat, voice --------------------------------------------------

bool Hub::onName(User& user, Peer&, const json::object& command) {
  auto name = cleanName(textField(command, "name"));
  if (!name) throw Refusal{kBadName};
  if (*name == user.name) return false;
  rename(user, *name);
  return true;
}

bool Hub::onMessage(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  std::string text = textField(command, "text");
  if (room.empty() || room != user.room) throw Refusal{kNotInRoom};
  checkMessageText(text);
  MessageRow row{user.id, user.name, text, isoNow()};
  row.id = store_.addMessage(room, row);
  lastMessage_[room] = row.time;
  sendToRoom(room, {{"type", "message"}, {"room", room}, {"message", messageRecord(row)}});
  return false;  // the message went to the room directly; no snapshot shows it
}

// Only the author changes a message's text; everyone who got the message gets
// it again, with the time of the change.
bool Hub::onEditMessage(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  std::string text = textField(command, "text");
  MessageRow row = namedMessage(user, room, command);
  if (row.author != user.id) throw Refusal{kNotYourMessage};
  checkMessageText(text);
  row.text = text;
  row.edited = isoNow();
  if (!store_.editMessage(row.id, row.text, row.edited)) throw Refusal{kUnknownMessage};
  sendToRoom(room, {{"type", "messageEdited"}, {"room", room}, {"message", messageRecord(row)}});
  return false;
}

// The author deletes their own message, a channel's owner any in the channel.
// The room's "last" time stays: it only says that something was written.
bool Hub::onDeleteMessage(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  MessageRow row = namedMessage(user, room, command);
  Channel* target = channel(room);
  if (row.author != user.id && !(target && target->owner == user.id)) throw Refusal{kMayNotDelete};
  if (!store_.removeMessage(row.id)) throw Refusal{kUnknownMessage};
  sendToRoom(room, {{"type", "messageDeleted"}, {"room", room}, {"id", messageId(row.id)}});
  return false;
}

MessageRow Hub::namedMessage(const User& user, const std::string& room, const json::object& command) {
  auto id = parseId(textField(command, "id"), 'm');
  if (!id || !maySee(user, room) || !mayRead(user, room)) throw Refusal{kUnknownMessage};
  auto row = store_.message(room, *id);
  if (!row) throw Refusal{kUnknownMessage};
  return *row;
}

// Everyone a channel is open to (those in it among them, as joining needs
// access): those elsewhere count its messages as unread. A call's go to those in it.
void Hub::sendToRoom(const std::string& room, const json::object& event) {
  auto serialized = std::make_shared<const std::string>(json::serialize(event));
  Channel* target = channel(room);
  for (AccountId id : target ? target->access : occupants_[room])
    for (Peer* peer : userById(id).peers) peer->send(serialized);
}

bool Hub::onVoice(User& user, Peer& peer, const json::object& command) {
  std::string room = textField(command, "room");
  bool enabled = boolField(command, "enabled");
  bool muted = enabled ? boolField(command, "muted") : false;
  if (room.empty() || room != user.room) throw Refusal{kNotInRoom};
  if (!enabled) {
    if (user.voice.empty()) return false;
    goOffAir(user);
    return true;
  }
  bool changed = user.voice.empty() || user.muted != muted;
  if (user.voice.empty()) {
    user.voice = "v" + randomHex(8);
    user.voicePeer = &peer;
  } else if (const json::value* resumed = command.if_contains("voice");
             resumed && resumed->is_string() && resumed->get_string() == user.voice) {
    // The same stay, back on a new connection: the mesh around it stays as it is.
    user.voicePeer = &peer;
  }
  user.muted = muted;
  return changed;
}

bool Hub::onSignal(User& user, Peer&, const json::object& command) {
  std::string room = textField(command, "room");
  std::string from = textField(command, "from");
  std::string to = textField(command, "to");
  const json::value* data = command.if_contains("data");
  if (!data || !data->is_object()) throw Refusal{kBadCommand};
  if (room.empty() || room != user.room) throw Refusal{kNotInRoom};
  if (user.voice.empty() || from != user.voice) throw Refusal{kNotOnAir};
  for (AccountId id : occupants_[room]) {
    User& other = userById(id);
    if (other.voice != to) continue;
    // A held stay hears nothing until it is resumed or let go; its sender
    // need not be told, as its peer connection carries on by itself.
    if (other.voicePeer)
      sendTo(*other.voicePeer, json::object{{"type", "signal"}, {"room", room}, {"from", from}, {"to", to}, {"data", *data}});
    return false;
  }
  throw Refusal{kNoPeer};
}

void Hub::goOffAir(User& user) {
  user.voice.clear();
  user.muted = false;
  user.voicePeer = nullptr;
}

void Hub::rename(User& user, const std::string& name) {
  store_.renameAccount(user.id, name);
  user.name = name;
}

// ---- snapshots -------------------------------------------------------------

// Each part of a snapshot names who can see this user in it: the user; friends
// (name, online); both sides of pending requests; the people in the user's room
// (members and their voice); everyone with access to the user's channels (room
// counts and access lists); and the people of every call the user is in, rings
// in or placed (titles, waiting, the caller's name in "incoming"). Taken before
// and after a change, it covers everyone whose view the change can alter.
std::set<AccountId> Hub::audience(const User& user) const {
  std::set<AccountId> people{user.id};
  if (auto list = friends_.find(user.id); list != friends_.end()) people.insert(list->second.begin(), list->second.end());
  for (const auto& [sender, email] : requests_) {
    if (sender == user.id)
      if (auto other = idsByEmail_.find(email); other != idsByEmail_.end()) people.insert(other->second);
    if (email == user.email) people.insert(sender);
  }
  if (auto room = occupants_.find(user.room); room != occupants_.end()) people.insert(room->second.begin(), room->second.end());
  for (const auto& [id, channel] : channels_)
    if (contains(channel.access, user.id)) people.insert(channel.access.begin(), channel.access.end());
  for (const auto& [room, call] : calls_)
    if (call.caller == user.id || call.members.contains(user.id) || call.ringing.contains(user.id)) {
      people.insert(call.caller);
      people.insert(call.members.begin(), call.members.end());
      people.insert(call.ringing.begin(), call.ringing.end());
    }
  return people;
}

void Hub::publish(const std::set<AccountId>& users) {
  std::map<std::string, std::shared_ptr<const std::string>> histories;  // one serialisation per room
  for (AccountId id : users) {
    const User& user = userById(id);
    if (!online(user)) continue;
    auto state = std::make_shared<const std::string>(snapshot(user));
    for (Peer* peer : user.peers) {
      Connection& connection = connections_.at(peer);
      if (!connection.lastState || *state != *connection.lastState) {
        // The link opens with the state (connect sends the first "ice" after it);
        // later, fresh TURN credentials go ahead of each snapshot, so that peers
        // the page starts on this snapshot already use them.
        if (connection.lastState && !options_.turnUrls.empty()) sendIce(*peer, user.id);
        connection.lastState = state;
        peer->send(state);
      }
      if (user.room == connection.lastRoom) continue;
      connection.lastRoom = user.room;
      if (user.room.empty()) continue;
      auto& history = histories[user.room];
      // A connection that cannot get its room's history would show a wrong
      // view; it is dropped and reconnects, the others go on.
      try {
        if (!history) history = this->history(user.room);
        peer->send(history);
      } catch (const std::exception&) {
        peer->close();
      }
    }
  }
}

std::string Hub::snapshot(const User& user) const {
  json::array rooms;
  for (const auto& [id, channel] : channels_) {
    if (!contains(channel.access, user.id)) continue;
    std::string room = channelRoom(id);
    auto people = occupants_.find(room);
    auto last = lastMessage_.find(room);
    json::array access;
    for (AccountId person : channel.access) access.push_back(json::string(personId(person)));
    rooms.push_back(json::object{{"id", room},
                                 {"name", channel.name},
                                 {"count", people == occupants_.end() ? 0 : people->second.size()},
                                 {"owner", channel.owner == user.id},
                                 {"access", std::move(access)},
                                 {"last", last == lastMessage_.end() ? "" : last->second}});
  }

  json::array members;
  if (auto people = occupants_.find(user.room); people != occupants_.end())
    for (AccountId id : people->second) {
      const User& member = users_.at(id);
      members.push_back(json::object{{"id", personId(id)}, {"name", member.name}, {"voice", member.voice}, {"muted", member.muted}});
    }

  json::array friends;
  if (auto list = friends_.find(user.id); list != friends_.end())
    for (AccountId id : list->second) friends.push_back(person(users_.at(id)));

  json::array requests, outgoing;
  for (const auto& [sender, email] : requests_) {
    if (email == user.email && users_.contains(sender)) requests.push_back(person(users_.at(sender)));
    if (sender == user.id) outgoing.push_back(json::string(email));
  }

  json::array incoming;
  for (const auto& [room, call] : calls_)
    if (call.ringing.contains(user.id))
      incoming.push_back(json::object{{"id", room}, {"name", users_.at(call.caller).name}});

  json::object state{{"type", "state"},     {"room", user.room},           {"rooms", std::move(rooms)},
                     {"members", std::move(members)}, {"self", personId(user.id)}, {"subject", personId(user.id)},
                     {"friends", std::move(friends)}, {"requests", std::move(requests)},
                     {"outgoing", std::move(outgoing)}, {"incoming", std::move(incoming)},
                     {"name", user.name},   {"email", user.email}};
  if (auto call = calls_.find(user.room); call != calls_.end()) {
    // The title names everyone else in the call or still being rung.
    std::string title;
    std::set<AccountId> others = call->second.members;
    others.insert(call->second.ringing.begin(), call->second.ringing.end());
    others.erase(user.id);
    for (AccountId id : others) title += (title.empty() ? "" : ", ") + users_.at(id).name;
    state["call"] = json::object{{"name", title}, {"waiting", call->second.members.size() < 2}};
  }
  return json::serialize(state);
}

json::object Hub::person(const User& user) const {
  return {{"id", personId(user.id)}, {"name", user.name}, {"email", user.email}, {"online", online(user)}};
}

json::object Hub::messageRecord(const MessageRow& row) const {
  json::object record{{"id", messageId(row.id)}, {"author", personId(row.author)},
                      {"name", storedName(row.name, kDefaultPersonName)}, {"text", row.text}, {"time", row.time}};
  if (!row.edited.empty()) record["edited"] = row.edited;
  return record;
}

std::shared_ptr<const std::string> Hub::history(const std::string& room, std::optional<std::int64_t> before) {
  json::array messages;
  for (const MessageRow& row : store_.history(room, before ? kOlderHistoryPage : kHistoryLength, before.value_or(0))) {
    if (!validUtf8(row.text)) continue;  // written before every input was checked; unreadable for the page
    messages.push_back(messageRecord(row));
  }
  json::object event{{"type", "history"}, {"room", room}, {"messages", std::move(messages)}};
  if (before) event["before"] = messageId(*before);
  return std::make_shared<const std::string>(json::serialize(event));
}

bool Hub::maySee(const User& user, const std::string& room) {
  if (Channel* target = channel(room)) return contains(target->access, user.id);
  auto call = calls_.find(room);
  return call != calls_.end() && (call->second.members.contains(user.id) || call->second.ringing.contains(user.id));
}

// A channel's history is for the people it is open to; a call's for those in it.
bool Hub::mayRead(const User& user, const std::string& room) {
  if (Channel* target = channel(room)) return contains(target->access, user.id);
  return room == user.room && calls_.contains(room);
}

// Older messages of a room, or its latest when "before" is left out (what an
// unread count after a restart is made from).
bool Hub::onHistory(User& user, Peer& peer, const json::object& command) {
  std::string room = textField(command, "room");
  std::optional<std::int64_t> before;
  if (command.contains("before")) {
    before = parseId(textField(command, "before"), 'm');
    if (!before || *before <= 0) throw Refusal{kBadCommand};
  }
  if (!maySee(user, room)) throw Refusal{kUnknownRoom};
  if (!mayRead(user, room)) throw Refusal{kNoAccess};  // a call one is rung for and not yet in
  // Counted per account: the connections' own limits let one account keep the
  // server busy. With eight connections asking pages of a room of 100,000
  // messages at their 50 commands a second, others' messages reached them
  // after a median 192 ms (p99 882 ms) while a page walked the room; 4.7 ms
  // once each page was one range of the index; 0.7 ms with this count, as
  // without the paging (chat_load, 40 clients on a loaded two-core machine).
  auto pages = historyPages_.try_emplace(user.id, options_.historyPagesPerSecond, options_.historyPageBurst).first;
  if (!pages->second.take()) throw Refusal{kTooManyCommands};
  peer.send(history(room, before));
  return false;
}

void Hub::sendTo(Peer& peer, const json::object& event) {
  peer.send(std::make_shared<const std::string>(json::serialize(event)));
}

// ---- lookups -------------------------------------------------------------

Hub::User& Hub::userById(AccountId id) { return users_.at(id); }

Hub::User* Hub::userByEmail(const std::string& email) {
  auto found = idsByEmail_.find(email);
  return found == idsByEmail_.end() ? nullptr : &users_.at(found->second);
}

std::vector<AccountId> Hub::friendTargets(User& user, const json::object& command, std::size_t min, std::size_t max) {
  const json::value* value = command.if_contains("targets");
  if (!value || !value->is_array()) throw Refusal{kBadCommand};
  const json::array& targets = value->get_array();
  if (targets.size() > max) throw Refusal{kTooManyTargets};
  std::vector<AccountId> ids;
  for (const json::value& target : targets) {
    if (!target.is_string()) throw Refusal{kBadCommand};
    auto id = parseId(target.get_string(), 'u');
    if (!id || !friends_[user.id].contains(*id)) throw Refusal{kNotFriend};
    if (!contains(ids, *id)) ids.push_back(*id);
  }
  if (ids.size() < min) throw Refusal{kNoTargets};
  return ids;
}

Channel* Hub::channel(const std::string& room) {
  auto id = parseId(room, 'c');
  if (!id) return nullptr;
  auto found = channels_.find(*id);
  return found == channels_.end() ? nullptr : &found->second;
}

}  // namespace zemlor::server
