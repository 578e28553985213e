// The address reader and the segment escaping that both HTTP client forms share (libcurl on Linux,
// WinHTTP on Windows): what they take apart decides where a request, and the token, goes.
#include <gtest/gtest.h>

#include "net/http.h"

namespace quorvane::http {
namespace {

TEST(HttpUrl, TakesApartWhatDecidesWhereARequestGoes) {
  struct Case {
    std::string url, scheme, host, port, full;
  } cases[] = {
      {"http://a.test/c", "http", "a.test", "", "http://a.test/c"},
      {"HTTPS://Api.Q.test:8443/x?y#z", "https", "Api.Q.test", "8443", "https://Api.Q.test:8443/x?y#z"},
      {"https://x", "https", "x", "", "https://x/"},
      {"http://h?q", "http", "h", "", "http://h/?q"},
      {"http://h:/p", "http", "h", "", "http://h/p"},
      // One port is written one way: "0080" and "80" must compare equal.
      {"http://h:0080/", "http", "h", "80", "http://h:80/"},
      {"http://u:p@h:1/p", "http", "h", "1", "http://u:p@h:1/p"},
      {"http://[::1]:8080/x", "http", "[::1]", "8080", "http://[::1]:8080/x"},
      {"http://ñ.es/ñ", "http", "ñ.es", "", "http://ñ.es/ñ"},
      {"x+y://h/", "x+y", "h", "", "x+y://h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->full, c.full);
  }
}

// What two readers could take for two different hosts is not read at all.
TEST(HttpUrl, RefusesWhatReadersCouldTakeDifferently) {
  const char* const cases[] = {
      "no es una dirección",
      "http://evil.test\\@quorvane.com/",  // a backslash: the host differs between readers
      "http://a@b@c/",                     // two "@"
      "http://a b/",
      "http://h/a b",
      "http://h/\x01",
      "http://",
      "http://:80/",
      "http://h:99999/",
      "http://h:12a/",
      "http://%41/",
      "http://[::1/",
      "1http://h/",
  };
  for (const char* c : cases) EXPECT_FALSE(parseUrl(c)) << c;
}

TEST(HttpUrl, EscapeSegmentKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"aZ09-._~", "aZ09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"?#%&+", "%3F%23%25%26%2B"},
      {"ñ", "%C3%B1"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quorvane::http
