#pragma once
// The App record: the host's one bound object. The page calls its bound
// operations through the desktop shell; startup and shutdown are the shell's
// lifecycle hooks. Connect, Send, Server, startup and shutdown live in app.cpp;
// HasSession, Login, Logout and ConnectionFileReplaced in app_signin.cpp, in
// the same library.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

struct App {
  App(Host& host, TokenStore& tokens) : host(host), tokens(tokens) {}
  // Closes the current connection and waits for the reader tasks to end.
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

  // Reader tasks still running, so the destructor can wait for them.
  std::mutex readersMu;
  std::condition_variable readersEnded;
  int readersRunning = 0;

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
