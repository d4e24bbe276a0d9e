#pragma once
// Test helpers on loopback: a small website that answers the desktop API as
// each test tells it to, and a test browser that calls the callback server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

namespace zemlor::test {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Answers every request with what the test's function returns. The function
// runs on the website's own thread and may wait (slow answers).
class TestWebsite {
 public:
  using Answer = std::function<Reply(const Request&)>;
  explicit TestWebsite(Answer answer);
  ~TestWebsite();  // closes the listener and every connection

  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::vector<Request> requests() const;
  // Blocks until n requests have arrived or the bound passes; true when they have.
  bool waitForRequests(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(10)) const;

 private:
  struct Connection;
  void accept();

  Answer answer_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// A gate that a slow answer waits on; bounded so no test can hang on it.
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct BrowserAnswer {
  int status = 0;  // 0: no answer (connection refused or closed)
  std::string body;
  std::map<std::string, std::string> headers;
};

// One HTTP/1.1 request to 127.0.0.1:port with the given Host header.
BrowserAnswer browse(unsigned short port, http::verb method, const std::string& target, const std::string& host);

// The query members of a fragment such as "challenge=..&port=..&state=..".
std::map<std::string, std::string> fragmentMembers(const std::string& url);

}  // namespace zemlor::test
