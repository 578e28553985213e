// Web addresses read as the browser reads them: the host it goes to and the address written back.
#include "net/web_address.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The written-back address for each text, or empty when it is refused.
TEST(WebAddress, WritesBackWhatTheBrowserWouldOpen) {
  struct Case {
    std::string text;
    std::string href;
  };
  const Case cases[] = {
      {"https://quorvane.com", "https://quorvane.com/"},
      {"HtTp://Quorvane.COM:80/Es/", "http://quorvane.com/Es/"},
      {"https://quorvane.com:80/", "https://quorvane.com:80/"},
      {"http://quorvane.com:443/", "http://quorvane.com:443/"},
      {"https://quorvane.com:/x", "https://quorvane.com/x"},
      {"https://quorvane.com?", "https://quorvane.com/?"},
      {"https://quorvane.com#", "https://quorvane.com/#"},
      {"https://quorvane.com//x//", "https://quorvane.com//x//"},
      {"https://quorvane.com/a/./b/../../..", "https://quorvane.com/"},
      {"https://quorvane.com/a/.%2E/%2e/b", "https://quorvane.com/b"},
      {"https://quorvane.com/..a/a..", "https://quorvane.com/..a/a.."},
      // Each part percent-encodes its own set; "%" itself and what is already encoded stay.
      {"https://quorvane.com/\"<>`{}^'%zz%41", "https://quorvane.com/%22%3C%3E%60%7B%7D%5E'%zz%41"},
      {"https://quorvane.com/?a=\"<>'`{}?&b#c", "https://quorvane.com/?a=%22%3C%3E%27`{}?&b#c"},
      {"https://quorvane.com/#\"<>`'{}#?", "https://quorvane.com/#%22%3C%3E%60'{}#?"},
      {"https://quorvane.com/a\xC3\xB1o?\xC3\xB1#\xC3\xB1", "https://quorvane.com/a%C3%B1o?%C3%B1#%C3%B1"},
      // Hosts: decoded, lower case; what decodes to a forbidden character is no host.
      {"https://%51uorvane.com/", "https://quorvane.com/"},
      {"https://quorvane%2ecom/", "https://quorvane.com/"},
      {"https://quor%25vane.com/", ""},
      {"https://quor%zzvane.com/", ""},
      {"https://quor%00vane.com/", ""},
      {"https://quor%20vane.com/", ""},
      {"https://quorvane.com%3A80/", ""},
      {"https://quor<vane.com/", ""},
      {"https://a..b/", "https://a..b/"},
      {"https://quorvane.com./", "https://quorvane.com./"},
      {"https:///", ""},
      {"https://:80/", ""},
      {"https://?x", ""},
      {"https://quorvane.com:80:80/", ""},
      {"https://quorvane.com:99999999999999999999/", ""},
      // IPv4 in the browser's spellings; a host that ends in a number must be one.
      {"http://0x7F.0.0.1/", "http://127.0.0.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"http://1.65535/", "http://1.0.255.255/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://4294967296/", ""},
      {"http://256.1.1.1/", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://08.1.1.1/", ""},
      {"http://1..1/", ""},
      {"http://quorvane.com.1/", ""},
      {"http://quorvane.0x1g/", "http://quorvane.0x1g/"},
      // Only http and https, only absolute, only what can be judged.
      {"ws://quorvane.com/", ""},
      {"mailto:a@quorvane.com", ""},
      {"//quorvane.com/", ""},
      {"", ""},
      {"https://a@quorvane.com/", ""},
      {"https://quorvane.com/a\\b", ""},
      {"https://quorvane.com/\x7F", ""},
      {"https://quorvane.com/\xFF", ""},
      {"https://b\xC3\xBC"
       "cher.com/",
       ""},
      {"https://b%C3%BCcher.com/", ""},
      {"https://XN--bcher-kva.com/", ""},
      {"https://[::1]:80/", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parseWebAddress(c.text);
    EXPECT_EQ(parsed ? parsed->href() : std::string(), c.href) << c.text;
  }
}

TEST(WebAddress, KeepsItsPartsApart) {
  auto a = parseWebAddress("HTTPS://Wiki.Quorvane.com:8443/a/b?c=d#e");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "wiki.quorvane.com");
  EXPECT_EQ(a->port, "8443");
  EXPECT_EQ(a->path, "/a/b");
  EXPECT_EQ(a->query, "c=d");
  EXPECT_EQ(a->fragment, "e");
  auto bare = parseWebAddress("http://quorvane.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, "");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
}

}  // namespace
}  // namespace quorvane
