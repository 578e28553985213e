// The web shell's HTTP/1.1 server: standalone Asio for the sockets, llhttp for reading requests.
// The routes are the caller's (web_shell.cpp); this file only moves requests and answers.
//
// Every connection has a thread of its own, so idle connections, event streams and dialogs that
// wait for the player never hold back a bridge call. What a client can hold is bounded: the
// connections at once (at the limit one that waits on its client is ended to make room: first one
// that is slow to read its answers, then the one that has waited longest for its request), the
// time a request may take to arrive after its first byte (a client that trickles header lines is
// cut off, whatever its pace), the wait for a next request on a kept-alive connection, the time a
// write may take, the answers written that its client has not taken yet, the time a connection
// goes on taking requests, and the size of a request's head and body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::page {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent; a HEAD request is answered like a GET, without the body
  std::string path;    // percent-decoded, without the query
  Fields headers;      // names in lower case, in the order sent
  Fields query;        // decoded ("+" is a space there)
  std::string body;

  // The first header of that name (any case), or empty text.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
  // The first query parameter of that name, or empty text.
  [[nodiscard]] std::string param(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  Fields headers;
  // An answer of unknown length instead of `body`, sent in chunks: called again and again, each
  // call filling the next piece, until it answers false (the end) or the client goes away.
  std::function<bool(std::string& piece)> stream;
  // Called once the stream has ended, however it ended.
  std::function<void()> streamEnded;
};

struct Limits {
  size_t connections = 128;
  std::chrono::milliseconds request{10'000};  // from a request's first byte to its last
  std::chrono::milliseconds idle{5'000};      // for a next request on a kept-alive connection
  std::chrono::milliseconds write{5'000};     // for each write of an answer, and each wait below
  // From a connection's start: past it, no new request is read and the answer says so with
  // "Connection: close" (an event stream being sent goes on).
  std::chrono::milliseconds connection{30'000};
  size_t head = 64 * 1024;
  size_t body = 1 << 20;
  size_t requestsPerConnection = 100;
  // Answers written that the client has not taken yet: a pipelined request past them waits for
  // the client to read (where the system tells how much it has read: Linux).
  size_t answersInFlight = 4;
  // The kernel's send buffer of each connection, fixed so that it does not grow to megabytes for
  // a client that never reads.
  size_t sendBuffer = 64 * 1024;
};

class Server {
 public:
  using Handler = std::function<Answer(const Request&)>;
  explicit Server(Handler handler, Limits limits = {});
  ~Server();
  // Connection threads and Asio's handlers hold this object's address: it is not moved.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the numeric address `host` and `port` (0: a free port); answers the port.
  [[nodiscard]] Result<int> bind(const std::string& host, int port);
  // Serves until close(), then joins every connection's thread.
  void serve();
  // From any thread: stops listening and ends the connections that wait for a request. Those
  // being answered finish their answer (a bound method that quits the shell still gets its
  // result back).
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::page
