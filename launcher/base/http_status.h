// The reason phrases of HTTP status codes, for the client's status lines and the page server's
// answers alike.
#pragma once

namespace quorvane {

// The usual reason of a status code, empty for one without a listed reason: HTTP/2 status lines
// carry none, and messages should read the same whichever protocol brought the answer.
[[nodiscard]] const char* httpReason(long code);

}  // namespace quorvane
