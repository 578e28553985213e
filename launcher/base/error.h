// Error values shared by every part of the launcher.
//
// A failure travels as one `Error`: a kind that callers test with `is()`, a message that is the
// text the page or the log sees, the HTTP status and code of a service answer, and an optional
// wrapped cause. Wrapping keeps the cause's kind visible, so "disk" stays "disk" after a caller
// adds context to the message.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A non-2xx answer of the service; its message is the code alone.
  [[nodiscard]] static Error serverAnswer(int64_t status, std::string code);
  // `message` is the whole text of the new error; `cause` stays reachable through `is()`.
  [[nodiscard]] static Error wrap(std::string message, Error cause);
  // The usual "prefix: cause" wrapping.
  [[nodiscard]] static Error wrapPrefix(const std::string& prefix, Error cause);
  // The space error as it travels: its message is "space:" followed by the missing byte count.
  [[nodiscard]] static Error space(int64_t missingBytes);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] int64_t status() const { return status_; }
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

 private:
  ErrorKind kind_ = ErrorKind::other;
  std::string message_;
  int64_t status_ = 0;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

// The error itself or the first error in its chain of causes with the given kind.
[[nodiscard]] const Error* find(const Error& err, ErrorKind kind);
[[nodiscard]] inline bool is(const Error& err, ErrorKind kind) {
  return find(err, kind) != nullptr;
}
// Cancellation and deadlines both end work that its caller no longer waits for.
[[nodiscard]] inline bool isCancellation(const Error& err) {
  return is(err, ErrorKind::cancelled) || is(err, ErrorKind::deadline);
}

// The fixed errors whose message is the page's error code.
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
