#include "base/error.h"

#include <system_error>

namespace quorvane {

Error Error::serverAnswer(int64_t status, std::string code) {
  Error err(ErrorKind::server_answer, code);
  err.status_ = status;
  err.code_ = std::move(code);
  return err;
}

Error Error::wrap(std::string message, Error cause) {
  Error err(ErrorKind::other, std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::wrapPrefix(const std::string& prefix, Error cause) {
  std::string message = prefix + ": " + cause.message();
  return wrap(std::move(message), std::move(cause));
}

Error Error::space(int64_t missingBytes) {
  return {ErrorKind::space, "space:" + std::to_string(missingBytes)};
}

const Error* find(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

Error offlineError() {
  return {ErrorKind::offline, "offline"};
}
Error unsignedError() {
  return {ErrorKind::unsigned_, "unsigned"};
}
Error diskError() {
  return {ErrorKind::disk, "disk"};
}
Error corruptError() {
  return {ErrorKind::corrupt, "corrupt"};
}
Error badPathError() {
  return {ErrorKind::bad_path, "bad_path"};
}
Error linkExpiredError() {
  return {ErrorKind::link_expired, "link_expired"};
}

Error systemError(std::string_view what, int code) {
  // system_category() describes errno values on POSIX systems and GetLastError() values on
  // Windows, which is what each platform file hands in.
  return {ErrorKind::other, std::string(what) + ": " + std::system_category().message(code)};
}

}  // namespace quorvane
