// Load test of zemlor-server on loopback, not part of CI: starts the server,
// signs in N simulated clients spread over channels, has each post one
// message a second (some keep leaving and rejoining), and reports fan-out
// latency, the server's CPU and memory, and whether any message was lost or
// reordered.
//
//   build/zemlor_chat_load build/zemlor-server [seconds=120] [clients=200] [channels=20] [reconnect-seconds=0] [data=:memory:] [pagers=0]
//
// With reconnect-seconds > 0 every client reconnects that often (a soak run);
// the server's memory is printed every 30 seconds. A soak keeps its data in a
// file: in ":memory:" every message stays in RAM and the memory grows with it.
//
// With pagers > 0 (at most the connections one account may hold) the first
// channel gets 100,000 older messages, the cost of one history page is
// measured at several depths, one request at a time, and then that many
// connections of one more account ask for older pages of the channel at the
// rate each connection is allowed while the clients chat: the fan-out latency
// then tells what one account's paging costs everyone else.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "options.h"
#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMoversPerChannel = 2;
constexpr auto kMoveEvery = std::chrono::seconds(5);
constexpr auto kDrain = std::chrono::seconds(3);
constexpr int kSampleEvery = 30;  // seconds between memory samples of a soak run
constexpr int kPagedMessages = 100000;  // older messages of the paged channel
constexpr int kPageSamples = 20;  // requests per depth when a page's cost is measured: the four fit in one account's burst
constexpr const char* kPagedRoom = "c1";

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}
std::string token(int i) { return "load-token-" + std::to_string(1000 + i) + "-abcdefghijklmnopqrstuvwxyz"; }
std::string email(int i) { return "user" + std::to_string(i) + "@load.test"; }
std::string personId(int i) { return "u" + std::to_string(i + 1); }  // accounts are made in token order

// The server as a child process; its port is read from the line it prints.
struct ServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;

  ServerProcess(const std::string& binary, const std::string& tokensFile, const std::string& data) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(binary.c_str(), binary.c_str(), "--port", "0", "--data", data.c_str(), "--dev-tokens-file", tokensFile.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    auto at = line.find("127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("server printed: " + line);
    port = static_cast<unsigned short>(std::stoi(line.substr(at + 10)));
  }
  ~ServerProcess() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // User plus system CPU seconds so far.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // CPU seconds of the server's main thread (its event loop) so far, to the nanosecond.
  double loopSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds / 1e9;
  }
  long rssKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
  }
};

// A data file of this run's own, removed with the files SQLite and the server keep beside it.
struct TempData {
  bool made;
  std::string path = "/tmp/zemlor-load-data-" + std::to_string(getpid()) + ".sqlite";
  explicit TempData(bool make) : made(make) {}
  ~TempData() {
    if (made)
      for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::remove((path + suffix).c_str());
  }
};

struct Stats {
  std::vector<double> latenciesMs;
  long lost = 0, reordered = 0, received = 0, sent = 0, reconnects = 0, errors = 0;
  std::map<std::string, long> errorsByCommand;  // "command: text" -> count, to tell the tool's races from faults
};

class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  LoadClient(asio::io_context& ioc, unsigned short port, int index, std::string room, bool mover, Stats& stats,
             std::vector<long>& sentBy)
      : ioc_(ioc), port_(port), index_(index), room_(std::move(room)), mover_(mover), stats_(stats), sentBy_(sentBy),
        timer_(ioc), moveTimer_(ioc) {}

  void start(Clock::duration firstSend) {
    connect();
    timer_.expires_after(firstSend);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { if (!ec) self->tick(); });
    if (mover_) scheduleMove();
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
    moveTimer_.cancel();
  }
  void close() {
    beast::error_code ec;
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  void reconnect() {
    ++stats_.reconnects;
    close();
    connect();
  }
  // Counts messages from senders whose sequence this client did not see in full.
  bool stable() const { return !mover_ && !reconnected_; }
  const std::map<int, long>& seen() const { return seen_; }
  void markReconnected() { reconnected_ = true; }

 private:
  void connect() {
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
    inRoom_ = false;
    auto& ws = *ws_;
    ws.set_option(websocket::stream_base::decorator(
        [t = token(index_)](websocket::request_type& r) { r.set("X-Zemlor-Session", t); }));
    beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                              [self = shared_from_this(), &ws](beast::error_code ec) {
      if (ec) return;
      // Browsers send each WebSocket frame at once; so do these clients.
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
      ws.async_handshake("127.0.0.1", "/ws/account?name=load" + std::to_string(self->index_),
                         [self, &ws](beast::error_code ec) {
        if (ec) return;
        self->send(json::serialize(json::object{{"type", "join"}, {"room", self->room_}}));
        self->read(ws);
      });
    });
  }
  void read(websocket::stream<beast::tcp_stream>& ws) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    ws.async_read(*buffer, [self = shared_from_this(), buffer, &ws](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->onEvent(json::parse(beast::buffers_to_string(buffer->data())).as_object());
      self->read(ws);
    });
  }
  void onEvent(const json::object& event) {
    auto type = event.at("type").as_string();
    if (type == "state") inRoom_ = event.at("room").as_string() == room_;
    if (type == "error") {
      ++stats_.errors;
      ++stats_.errorsByCommand[std::string(event.at("command").as_string()) + ": " + std::string(event.at("text").as_string())];
    }
    if (type != "message") return;
    // Text: sender, sequence, send time.
    std::istringstream text(std::string(event.at("message").at("text").as_string()));
    int sender;
    long sequence;
    std::int64_t sentAt;
    char colon;
    text >> sender >> colon >> sequence >> colon >> sentAt;
    stats_.latenciesMs.push_back((nowMicros() - sentAt) / 1000.0);
    ++stats_.received;
    auto [last, fresh] = seen_.try_emplace(sender, 0);
    if (sequence <= last->second) ++stats_.reordered;
    last->second = sequence;
  }
  void tick() {
    if (stopped_) return;
    if (inRoom_) {
      long sequence = ++sentBy_[index_];
      ++stats_.sent;
      std::string text = std::to_string(index_) + ":" + std::to_string(sequence) + ":" + std::to_string(nowMicros());
      send(json::serialize(json::object{{"type", "message"}, {"room", room_}, {"text", text}}));
    }
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { if (!ec) self->tick(); });
  }
  void scheduleMove() {
    moveTimer_.expires_after(kMoveEvery);
    moveTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopped_) return;
      bool leave = self->inRoom_;
      self->inRoom_ = false;  // no messages until the server confirms the room again
      self->send(json::serialize(json::object{{"type", leave ? "leave" : "join"}, {"room", self->room_}}));
      self->scheduleMove();
    });
  }
  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }
  void write() {
    if (!ws_) return;
    ws_->text(true);
    ws_->async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      if (!ec && !self->queue_.empty()) self->write();
      if (ec) self->queue_.clear();
    });
  }

  asio::io_context& ioc_;
  unsigned short port_;
  int index_;
  std::string room_;
  bool mover_;
  Stats& stats_;
  std::vector<long>& sentBy_;
  asio::steady_timer timer_, moveTimer_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  std::deque<std::string> queue_;
  std::map<int, long> seen_;  // sender -> last sequence
  bool inRoom_ = false, stopped_ = false, reconnected_ = false;
};

struct PagerStats {
  long pages = 0, errors = 0;
  std::map<std::string, long> errorsByText;
};

// One connection of the paging account: asks for the page of the paged
// channel before a random message as often as a connection may, and reads
// whatever comes back.
class Pager : public std::enable_shared_from_this<Pager> {
 public:
  Pager(asio::io_context& ioc, unsigned short port, int account, std::int64_t newest, PagerStats& stats)
      : ws_(ioc), port_(port), account_(account), stats_(stats), timer_(ioc), pick_(2, newest),
        random_(static_cast<unsigned>(account + nowMicros())) {}

  void start() {
    ws_.set_option(websocket::stream_base::decorator(
        [t = token(account_)](websocket::request_type& r) { r.set("X-Zemlor-Session", t); }));
    beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                               [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ec);
      self->ws_.async_handshake("127.0.0.1", "/ws/account", [self](beast::error_code ec) {
        if (ec) return;
        self->read();
        self->timer_.expires_after(std::chrono::milliseconds(0));
        self->tick();
      });
    });
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->onEvent(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.clear();
      self->read();
    });
  }
  void onEvent(const std::string& text) {
    // Pages are only counted: parsing each one would load the machine the server shares.
    if (text.starts_with(R"({"type":"history")")) return void(++stats_.pages);
    if (!text.starts_with(R"({"type":"error")")) return;
    ++stats_.errors;
    ++stats_.errorsByText[std::string(json::parse(text).at("text").as_string())];
  }
  // Paced by the clock, not by the last send, so that the average is the allowed rate exactly.
  void tick() {
    if (stopped_) return;
    send(json::serialize(json::object{{"type", "history"}, {"room", kPagedRoom}, {"before", "m" + std::to_string(pick_(random_))}}));
    timer_.expires_at(timer_.expiry() + std::chrono::microseconds(static_cast<long>(1e6 / zemlor::server::Options{}.commandsPerSecond)));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { if (!ec) self->tick(); });
  }
  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }
  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      if (ec) return self->queue_.clear();
      if (!self->queue_.empty()) self->write();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  unsigned short port_;
  int account_;
  PagerStats& stats_;
  asio::steady_timer timer_;
  std::uniform_int_distribution<std::int64_t> pick_;
  std::mt19937_64 random_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
};

// A blocking connection of account i, for set-up and measurements.
std::unique_ptr<websocket::stream<tcp::socket>> openBlocking(asio::io_context& ioc, unsigned short port, int i) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->set_option(websocket::stream_base::decorator([t = token(i)](websocket::request_type& r) { r.set("X-Zemlor-Session", t); }));
  ws->handshake("127.0.0.1", "/ws/account");
  return ws;
}

json::object readEvent(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return json::parse(beast::buffers_to_string(buffer.data())).as_object();
}

// Blocking set-up: owners befriend their channel's members and create the
// channels; `extraMember` (when not -1) is one more member of the first.
void setUp(unsigned short port, int clients, int channels, int extraMember) {
  asio::io_context ioc;
  auto waitFor = [](websocket::stream<tcp::socket>& ws, auto&& done) {
    for (;;) {
      auto event = readEvent(ws);
      if (event.at("type").as_string() == "state" && done(event)) return;
    }
  };
  int perChannel = clients / channels;
  for (int c = 0; c < channels; ++c) {
    int owner = c * perChannel;
    std::vector<int> members;
    for (int m = owner + 1; m < owner + perChannel; ++m) members.push_back(m);
    if (c == 0 && extraMember >= 0) members.push_back(extraMember);
    auto ownerWs = openBlocking(ioc, port, owner);
    json::array targets;
    for (int m : members) {
      ownerWs->write(asio::buffer(json::serialize(json::object{{"type", "friend"}, {"email", email(m)}})));
      targets.push_back(json::string(personId(m)));
    }
    waitFor(*ownerWs, [&](const json::object& s) { return s.at("outgoing").as_array().size() == targets.size(); });
    for (int m : members) {
      auto member = openBlocking(ioc, port, m);
      member->write(asio::buffer(json::serialize(json::object{{"type", "acceptFriend"}, {"to", personId(owner)}})));
      waitFor(*member, [](const json::object& s) { return !s.at("friends").as_array().empty(); });
    }
    ownerWs->write(asio::buffer(json::serialize(json::object{{"type", "create"}, {"name", "Канал " + std::to_string(c)}, {"targets", targets}})));
    waitFor(*ownerWs, [](const json::object& s) { return !s.at("rooms").as_array().empty(); });
  }
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<long>(p * (values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// The paged channel's older messages, written straight into the data file
// while the server idles (sent as commands they would take the allowed rate
// over half an hour). Returns the newest one's id.
std::int64_t fillHistory(const std::string& data) {
  zemlor::server::Store store(data, std::chrono::seconds(5), zemlor::server::Store::Claim::shared);
  const std::string text = "старое сообщение для листания истории, примерно такой же длины, как обычное";
  std::int64_t newest = 0;
  for (int i = 0; i < kPagedMessages; ++i)
    newest = store.addMessage(kPagedRoom, {1, "load0", text + " " + std::to_string(i), "2026-01-01T00:00:00.000Z"});
  return newest;
}

// One page at a time on an otherwise idle server: the median round trip and
// the CPU time of the server's event loop per page, in milliseconds.
std::pair<double, double> pageCost(const ServerProcess& server, int account, const json::object& ask) {
  asio::io_context ioc;
  auto ws = openBlocking(ioc, server.port, account);
  const std::string text = json::serialize(ask);
  std::vector<double> trips;
  double cpuStart = server.loopSeconds();
  for (int i = 0; i < kPageSamples; ++i) {
    auto sent = Clock::now();
    ws->write(asio::buffer(text));
    for (;;) {
      auto event = readEvent(*ws);
      auto type = event.at("type").as_string();
      if (type == "error") throw std::runtime_error("history refused: " + std::string(event.at("text").as_string()));
      if (type == "history") break;
    }
    trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  double cpuMs = 1000 * (server.loopSeconds() - cpuStart) / kPageSamples;
  return {percentile(trips, 0.5), cpuMs};
}

void printPageCosts(const ServerProcess& server, int account, std::int64_t newest) {
  struct Depth {
    const char* name;
    std::int64_t before;  // 0: the latest messages, as a join or an unread count asks
  } depths[] = {{"latest", 0}, {"just older", newest}, {"middle", newest - kPagedMessages / 2}, {"oldest", newest - kPagedMessages + 51}};
  for (const auto& depth : depths) {
    json::object ask{{"type", "history"}, {"room", kPagedRoom}};
    if (depth.before) ask["before"] = "m" + std::to_string(depth.before);
    auto [trip, cpu] = pageCost(server, account, ask);
    std::cout << "history page " << depth.name << ": round trip p50 " << trip << " ms, server CPU " << cpu << " ms\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zemlor_chat_load SERVER [seconds=120] [clients=200] [channels=20] [reconnect-seconds=0] [data=:memory:] [pagers=0]\n";
    return 2;
  }
  int seconds = argc > 2 ? std::stoi(argv[2]) : 120;
  int clients = argc > 3 ? std::stoi(argv[3]) : 200;
  int channels = argc > 4 ? std::stoi(argv[4]) : 20;
  int reconnectSeconds = argc > 5 ? std::stoi(argv[5]) : 0;
  std::string data = argc > 6 ? argv[6] : ":memory:";
  int pagers = argc > 7 ? std::stoi(argv[7]) : 0;
  int perChannel = clients / channels;
  if (pagers < 0 || static_cast<std::size_t>(pagers) > zemlor::server::Options{}.maxConnectionsPerAccount) {
    std::cerr << "pagers: at most the " << zemlor::server::Options{}.maxConnectionsPerAccount
              << " connections one account may hold\n";
    return 2;
  }
  // The older messages are written into the file the server uses.
  TempData temporary(pagers > 0 && data == ":memory:");
  if (temporary.made) data = temporary.path;
  const int pagingAccount = pagers > 0 ? clients : -1;  // the account after the clients'

  std::string tokensFile = "/tmp/zemlor-load-tokens-" + std::to_string(getpid());
  {
    std::ofstream out(tokensFile);
    for (int i = 0; i < clients + (pagers > 0); ++i) out << email(i) << "=" << token(i) << "\n";
  }
  ServerProcess server(argv[1], tokensFile, data);
  std::remove(tokensFile.c_str());
  setUp(server.port, clients, channels, pagingAccount);
  std::cout << "set-up done: " << clients << " clients in " << channels << " channels, server RSS "
            << server.rssKiB() / 1024.0 << " MiB" << std::endl;
  std::int64_t newest = 0;
  if (pagers > 0) {
    newest = fillHistory(data);
    printPageCosts(server, pagingAccount, newest);
  }

  asio::io_context ioc;
  Stats stats;
  std::vector<long> sentBy(clients, 0);
  std::vector<std::shared_ptr<LoadClient>> all;
  for (int i = 0; i < clients; ++i) {
    int channel = i / perChannel;
    bool mover = (i % perChannel) >= perChannel - kMoversPerChannel;
    all.push_back(std::make_shared<LoadClient>(ioc, server.port, i, "c" + std::to_string(channel + 1), mover, stats, sentBy));
    all.back()->start(std::chrono::milliseconds(2000 + (i * 1000) / clients));  // spread over the second
  }
  // The pages are read on a thread of their own, so that reading them does
  // not delay the clients' reading of their messages.
  asio::io_context pagingIoc;
  PagerStats paging;
  std::vector<std::shared_ptr<Pager>> pagerLinks;
  for (int i = 0; i < pagers; ++i) {
    pagerLinks.push_back(std::make_shared<Pager>(pagingIoc, server.port, pagingAccount, newest, paging));
    pagerLinks.back()->start();
  }
  std::thread pagingThread([&pagingIoc] { pagingIoc.run(); });

  double cpuStart = server.cpuSeconds();
  auto start = Clock::now();
  long rssMax = 0;
  asio::steady_timer sampler(ioc);
  std::function<void()> sample = [&] {
    long rss = server.rssKiB();
    rssMax = std::max(rssMax, rss);
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (reconnectSeconds > 0 && elapsed % kSampleEvery == 0) std::cout << "t=" << elapsed << "s RSS " << rss / 1024.0 << " MiB" << std::endl;
    if (reconnectSeconds > 0 && elapsed > 2 && elapsed % reconnectSeconds == 0)
      for (auto& client : all) client->markReconnected(), client->reconnect();
    if (Clock::now() - start >= std::chrono::seconds(seconds)) {
      for (auto& client : all) client->stop();
      asio::post(pagingIoc, [&] {
        for (auto& pager : pagerLinks) pager->stop();
      });
      sampler.expires_after(kDrain);
      sampler.async_wait([&](beast::error_code) {
        for (auto& client : all) client->close();
        asio::post(pagingIoc, [&] {
          for (auto& pager : pagerLinks) pager->close();
        });
      });
      return;
    }
    sampler.expires_after(std::chrono::seconds(1));
    sampler.async_wait([&](beast::error_code ec) { if (!ec) sample(); });
  };
  sample();
  ioc.run();
  pagingThread.join();
  double cpu = server.cpuSeconds() - cpuStart;
  double wall = std::chrono::duration<double>(Clock::now() - start).count();

  // Every client that stayed in its room saw every message of its channel, in order.
  for (int i = 0; i < clients; ++i) {
    if (!all[i]->stable()) continue;
    int channel = i / perChannel;
    for (int s = channel * perChannel; s < (channel + 1) * perChannel; ++s) {
      auto seen = all[i]->seen().find(s);
      long got = seen == all[i]->seen().end() ? 0 : seen->second;
      stats.lost += sentBy[s] - got;
    }
  }
  std::cout << "messages sent " << stats.sent << ", delivered " << stats.received << ", lost " << stats.lost
            << ", reordered " << stats.reordered << ", errors " << stats.errors << "\n"
            << "fan-out latency p50 " << percentile(stats.latenciesMs, 0.5) << " ms, p99 "
            << percentile(stats.latenciesMs, 0.99) << " ms, max " << percentile(stats.latenciesMs, 1.0) << " ms\n"
            << "server CPU " << 100.0 * cpu / wall << " % of one core, RSS max " << rssMax / 1024.0 << " MiB, end "
            << server.rssKiB() / 1024.0 << " MiB\n";
  for (const auto& [what, count] : stats.errorsByCommand) std::cout << "  error " << what << " x" << count << "\n";
  if (pagers > 0) {
    std::cout << pagers << " connections of one account got " << paging.pages << " older pages ("
              << paging.pages / wall << " a second), errors " << paging.errors << "\n";
    for (const auto& [what, count] : paging.errorsByText) std::cout << "  error history: " << what << " x" << count << "\n";
  }
  return stats.lost == 0 && stats.reordered == 0 ? 0 : 1;
}
