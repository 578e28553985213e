// The HTTP client beneath `Server`: libcurl on Linux (http.cpp), the system's WinHTTP on Windows
// (http_winhttp.cpp), each behind a pool of reusable connections, with answers whose bodies are
// streamed to the caller instead of being collected in memory.
//
// Only `Server` uses this directly; everything else talks to the service through `Server`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::http {

// Proxies as the process environment names them; empty means a direct connection.
struct Proxies {
  std::string http;     // HTTP_PROXY, else http_proxy
  std::string https;    // HTTPS_PROXY, else https_proxy
  std::string noProxy;  // NO_PROXY, else no_proxy
};
// Reads the proxy variables, the upper-case name first, as every HTTP client on the platform does.
[[nodiscard]] Proxies proxiesFromEnvironment();

struct Settings {
  std::chrono::milliseconds connect{15'000};  // name lookup, TCP and TLS handshake together
  std::chrono::milliseconds header{30'000};   // from the request being sent to the answer's headers
  std::string userAgent;
  Proxies proxies;
};

struct Request {
  std::string method = "GET";
  std::string url;                   // absolute
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Offer compressed answers; never for ranged requests, whose byte offsets must be the file's.
  bool acceptCompressed = false;
  // Work of the caller's that can go on while the service answers: run at most once on the
  // caller's thread, after the request went out and before its answer's head arrived. A client
  // may leave it unrun (the head arrived at once, or it cannot tell the moment); the caller then
  // does that work after `send` returns.
  std::function<void()> whileWaiting;
};

// An answer whose headers have arrived; its body is read through `read`. Closing it (destroying
// it) before the body ended closes the connection instead of returning it to the pool.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  [[nodiscard]] long status() const;
  // Code and reason of the final answer, such as "404 Not Found".
  [[nodiscard]] const std::string& statusLine() const;
  // The first value of a header of the final answer (name without regard to case), or empty.
  [[nodiscard]] std::string header(std::string_view name) const;

  // Up to `size` bytes of the body; 0 at its end. A failure is the context's error when the
  // context has ended, else the offline error.
  [[nodiscard]] Result<size_t> read(char* buf, size_t size);
  // Appends the body to `out` until its end or until `out` holds `limit` bytes; what was read
  // stays in `out` when reading fails.
  [[nodiscard]] Status readAll(size_t limit, std::string& out);

  struct Transfer;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// For tests only: while one lives, clients made in that time trust this one certificate authority
// (PEM text) and no other, so that a test can put a TLS server with a throw-away authority on
// loopback. It lives in the process, not in an environment variable, a file or an argument, so
// nothing outside the launcher's own code can make it trust another authority; the product never
// makes one. The authority is read when a client is made: later clients go back to the system's.
// WinHTTP cannot be given an authority of its own: on Windows a client made while one is in place
// refuses https.
class TrustedAuthorityForTests {
 public:
  explicit TrustedAuthorityForTests(std::string pem);
  ~TrustedAuthorityForTests();  // the one it replaced, if any, applies again
  TrustedAuthorityForTests(const TrustedAuthorityForTests&) = delete;
  TrustedAuthorityForTests& operator=(const TrustedAuthorityForTests&) = delete;

 private:
  std::string previous_;
};

// Safe to share between threads: every request borrows a connection of its own from the pool.
class Client {
 public:
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the final answer's headers (redirects are followed). A
  // failure is the context's error when the context has ended, else the offline error.
  [[nodiscard]] Result<std::unique_ptr<Response>> send(const Ctx& ctx, const Request& request);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// The parts of an absolute address that decide where a request goes, and the whole address as
// the parser writes it back: what is opened or sent is then exactly what was checked, whatever
// another parser would make of the original text.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written
  std::string port;    // as written; empty when the address leaves it out
  std::string full;
};
[[nodiscard]] std::optional<Url> parseUrl(const std::string& url);

// Percent-encodes text so that it stays one path segment ("/" becomes %2F, a space %20).
[[nodiscard]] std::string escapeSegment(std::string_view text);

}  // namespace quorvane::http
