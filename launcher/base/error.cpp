/*
 * Builds the launcher's error values and searches their chains of causes. One table pairs kinds
 * with page codes and is read in both directions, so an error made from either half of a pair
 * carries both. Wrapping adds an outer error of kind other with no page code, and the searches
 * walk inwards from it to the causes.
 */
#include "base/error.h"

#include <system_error>

namespace quorvane {

namespace {

// The kinds that are page codes of their own, both ways.
struct KindCode {
  ErrorKind kind;
  PageCode code;
};
constexpr KindCode kKindCodes[] = {
    {ErrorKind::offline, PageCode::offline},   {ErrorKind::unsigned_, PageCode::unsigned_},
    {ErrorKind::disk, PageCode::disk},         {ErrorKind::corrupt, PageCode::corrupt},
    {ErrorKind::bad_path, PageCode::bad_path}, {ErrorKind::space, PageCode::space},
};

std::optional<PageCode> codeOfKind(ErrorKind kind) {
  for (const KindCode& row : kKindCodes) {
    if (row.kind == kind) return row.code;
  }
  return std::nullopt;
}

ErrorKind kindOfCode(PageCode code) {
  for (const KindCode& row : kKindCodes) {
    if (row.code == code) return row.kind;
  }
  return ErrorKind::other;
}

}  // namespace

Error::Error(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)), page_(codeOfKind(kind)) {}

Error Error::coded(PageCode code) {
  Error err(kindOfCode(code), std::string(textOf(code)));
  // Set again because a code without a row gives kind other, for which the constructor leaves the
  // page code empty.
  err.page_ = code;
  return err;
}

Error Error::serverAnswer(int64_t status, std::string code) {
  Error err(ErrorKind::server_answer, code);
  err.status_ = status;
  err.page_ = pageCodeOf(code);
  // Moved last: the message and the page code lookup above still read the string.
  err.code_ = std::move(code);
  return err;
}

Error Error::wrap(std::string message, Error cause) {
  Error err(ErrorKind::other, std::move(message));
  // Shared and const, so copies of the wrapping error point to one cause.
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::wrapPrefix(const std::string& prefix, Error cause) {
  // Built before the call, since the cause is moved from there.
  std::string message = prefix + ": " + cause.message();
  return wrap(std::move(message), std::move(cause));
}

Error Error::space(int64_t missingBytes) {
  Error err(ErrorKind::space, std::string(textOf(PageCode::space)) + ":" + std::to_string(missingBytes));
  err.missingBytes_ = missingBytes;
  return err;
}

// The outermost match wins. The pointer leads into err or its causes, so it must not outlive them.
const Error* find(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

const Error* find(const Error& err, PageCode code) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->pageCode() == code) return e;
  }
  return nullptr;
}

Error offlineError() {
  return Error::coded(PageCode::offline);
}
Error unsignedError() {
  return Error::coded(PageCode::unsigned_);
}
Error diskError() {
  return Error::coded(PageCode::disk);
}
Error corruptError() {
  return Error::coded(PageCode::corrupt);
}
Error badPathError() {
  return Error::coded(PageCode::bad_path);
}
// This kind has no row in the table, so the error carries no page code.
Error linkExpiredError() {
  return {ErrorKind::link_expired, "link_expired"};
}

Error systemError(std::string_view what, int code) {
  // system_category() describes errno values on POSIX systems and GetLastError() values on
  // Windows, which is what each platform file hands in.
  return {ErrorKind::other, std::string(what) + ": " + std::system_category().message(code)};
}

}  // namespace quorvane
