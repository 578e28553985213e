/*
 * Turns a numeric HTTP status into fixed English text with one stateless switch, so calls may come
 * from any thread in any order.
 */
#include "base/http_status.h"

namespace quorvane {

// The result points to a string literal: it stays valid for the whole run and must not be freed.
// Codes match exactly, without falling back to their class, so 404 gives "Not Found" but 418
// reaches the default.
const char* httpReason(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Zero and negative codes land here too; the pointer is still not null.
    default:
      return "";
  }
}

}  // namespace quorvane
