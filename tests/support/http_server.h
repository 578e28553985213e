// A cpp-httplib server on 127.0.0.1 at a free port, serving on its own threads from construction
// to destruction, with a log of every request it received.
//
//   HttpServer srv([](httplib::Server& s) {
//     s.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content(R"({"account":{"id":1}})", "application/json");
//     });
//   });
//   Server server(srv.url());
//   ... srv.requests().back().header("Authorization") ...
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // decoded, without the query
  httplib::Headers headers;
  int remotePort = 0;  // tells connections apart

  // The first value of a header (any letter case), empty when absent.
  [[nodiscard]] std::string header(const std::string& name) const;
  [[nodiscard]] bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class HttpServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // `routes` registers the handlers before the server starts listening.
  explicit HttpServer(const Routes& routes = {});
  // Stops listening, wakes stalled handlers and joins the server's threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string url() const;

  // Every request received so far, in order of arrival (recorded before its handler runs).
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived; false when `limit` passed first.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // For handlers that must keep a client waiting: returns when the server is being destroyed or
  // after `limit`, whichever comes first.
  void stall(std::chrono::milliseconds limit) const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> log_;
  bool stopping_ = false;
};

}  // namespace quorvane::testing
