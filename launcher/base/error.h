// Error values shared by every part of the launcher.
//
// A failure travels as one `Error`: a kind that callers test with `is()`, a message that is the
// text the log sees, the page's code (see page_code.h), the HTTP status and code of a service
// answer, and an optional wrapped cause. Wrapping keeps the cause's kind and page code visible, so
// "disk" stays "disk" after a caller adds context to the message.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/page_code.h"

namespace quorvane {

enum class ErrorKind {
  other,
  offline,        // no HTTP answer at all
  unsigned_,      // manifest signature missing or not valid
  disk,           // writing, moving or removing a file or folder failed
  corrupt,        // a file failed its digest check on every attempt
  bad_path,       // a manifest path leads outside the game folder
  space,          // not enough free space (always wrapped with the missing byte count)
  link_expired,   // a release file address is no longer valid
  cancelled,      // the caller cancelled
  deadline,       // a time limit ran out
  server_answer,  // a non-2xx answer of the service (status + code)
};

class Error {
 public:
  Error() = default;
  // The kinds that are the page's codes of their own (offline, disk...) carry that code.
  Error(ErrorKind kind, std::string message);

  // A failure the launcher reports to the page with `code`, which is also its message; the codes
  // that have a kind of their own (offline, disk...) come with that kind.
  [[nodiscard]] static Error coded(PageCode code);
  // A non-2xx answer of the service; its message is the code alone. A code that the launcher
  // also raises ("login", "not_found") is its page code as well.
  [[nodiscard]] static Error serverAnswer(int64_t status, std::string code);
  // `message` is the whole text of the new error; `cause` stays reachable through `is()`.
  [[nodiscard]] static Error wrap(std::string message, Error cause);
  // The usual "prefix: cause" wrapping.
  [[nodiscard]] static Error wrapPrefix(const std::string& prefix, Error cause);
  // The space error; its message is "space:" followed by the missing byte count.
  [[nodiscard]] static Error space(int64_t missingBytes);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] int64_t status() const { return status_; }
  [[nodiscard]] const std::string& code() const { return code_; }
  // This error's own page code, not its causes'; none for most wrapping errors.
  [[nodiscard]] std::optional<PageCode> pageCode() const { return page_; }
  // The bytes a space error misses.
  [[nodiscard]] int64_t missingBytes() const { return missingBytes_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

 private:
  ErrorKind kind_ = ErrorKind::other;
  std::string message_;
  std::optional<PageCode> page_;
  int64_t missingBytes_ = 0;
  int64_t status_ = 0;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

// The error itself or the first error in its chain of causes with the given kind.
[[nodiscard]] const Error* find(const Error& err, ErrorKind kind);
[[nodiscard]] inline bool is(const Error& err, ErrorKind kind) {
  return find(err, kind) != nullptr;
}
// The error itself or the first error in its chain of causes with the given page code.
[[nodiscard]] const Error* find(const Error& err, PageCode code);
[[nodiscard]] inline bool is(const Error& err, PageCode code) {
  return find(err, code) != nullptr;
}
// Cancellation and deadlines both end work that its caller no longer waits for.
[[nodiscard]] inline bool isCancellation(const Error& err) {
  return is(err, ErrorKind::cancelled) || is(err, ErrorKind::deadline);
}

// The fixed errors of the kinds that are page codes; each message is the code.
[[nodiscard]] Error offlineError();
[[nodiscard]] Error unsignedError();
[[nodiscard]] Error diskError();
[[nodiscard]] Error corruptError();
[[nodiscard]] Error badPathError();
[[nodiscard]] Error linkExpiredError();

// An error built from a system error number (errno, or GetLastError() on Windows), with the
// system's own description: "<what>: <description>".
[[nodiscard]] Error systemError(std::string_view what, int code);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace quorvane
