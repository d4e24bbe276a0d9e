#pragma once
// The App record: the host's one bound object. The page calls its bound
// operations through the desktop shell; startup and shutdown are the shell's
// lifecycle hooks. Connect, Send, Server, startup and shutdown live in app.cpp;
// HasSession, Login, Logout and ConnectionFileReplaced in app_signin.cpp, in
// the same library.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "error.h"
#include "host.h"
#include "link/connection.h"

namespace zemlor {

class Connection;  // one client-side WebSocket connection (connection.h)
class TokenStore;  // token_store.h

inline constexpr const char* kEventChannel = "zemlor";
// Send's failure when the link to the chat server breaks under it.
inline constexpr const char* kLinkInterrupted = "Соединение прервано";
inline constexpr const char* kLinkRefused = "Эта ссылка не открывается: открываются только адреса http и https";

// The reader tasks, one thread per connection, each owned here rather than
// let go: a finished one is joined when the next starts, and joinAll joins
// the rest, so that no reader runs on after its App.
class ReaderThreads {
 public:
  ~ReaderThreads() { joinAll(); }
  // Runs task on a thread of its own; false when no thread could be started.
  bool start(std::function<void()> task);
  // Waits for every reader to end. Whoever calls it has closed their connections.
  void joinAll();
  // Waits, at most `limit`, until exactly n readers are still running.
  bool waitUntilRunning(std::size_t n, std::chrono::milliseconds limit);

 private:
  void ended();
  std::vector<std::thread> takeEnded();

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::thread> threads_;  // started and not yet joined
  std::vector<std::thread::id> ended_;              // of those, the ones whose task is done
};

struct App {
  App(Host& host, TokenStore& tokens) : host(host), tokens(tokens) {}
  // Closes the current connection and joins the reader tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Platform ports, fixed for the life of the process.
  Host& host;
  TokenStore& tokens;

  // Written once by startup. Its giver ends it only after shutdown, so that
  // a dial or a website call still running then gives up at once.
  Context ctx = Context::background();

  // Time limits of the server link: the product's by default; tests shorten
  // them before they connect. Not guarded by mu.
  LinkDeadlines deadlines;

  ReaderThreads readers;

  std::mutex mu;  // guards every field below
  std::shared_ptr<Connection> ws;
  std::string session;
  std::string token;
  std::uint64_t authVersion = 0;
  Context::CancelFn loginCancel;  // empty when no sign-in runs

  // Bound operations. Each runs on one of the shell's call threads, and
  // several may run at once; a failure is returned as an Error whose text
  // goes to the page unchanged.
  Error Connect(const std::string& session, const std::string& name);
  Error Send(const std::string& session, const std::string& json);
  Error Login();
  Error Logout();
  bool HasSession();
  // The connection file was replaced while the client runs: the sign-in and
  // the connection held for the old server end, and the session kept for
  // the new server's website, if any, takes their place. Nothing is deleted.
  void ConnectionFileReplaced();
  // Which server the connection file names, for the sign-in screen: JSON
  // text {"host": the chat URL's host, "invitation": whether the file holds one}.
  Result<std::string> Server();
  // Opens a web address from a message in the user's browser: only http and
  // https with a host, so that no message can start another program through
  // a scheme the desktop hands to one.
  Error OpenLink(const std::string& url);

  // Lifecycle hooks of the shell.
  void startup(Context ctx);
  void shutdown();
};

}  // namespace zemlor
