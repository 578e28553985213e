// What a web shell hands to the launcher that replaces it after a self-update, read back as the
// new one reads it from its environment.
#include "shell/web_restart.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace quorvane {
namespace {

// 64 lower-case hex digits, a token the reader accepts; the refusal cases depart from it in one
// way each: 63 characters after substr(1), capitals, or the letter 'g'.
const std::string kToken(64, 'a');

TEST(CarriedShell, ReadsBackWhatItWrote) {
  // A missing session must come back missing, not as an empty string; the other holds a non-ASCII
  // letter, quotes and a newline, which survive only if the text is escaped and unescaped
  // correctly.
  for (const auto& session : {std::optional<std::string>{}, std::optional<std::string>{"sesión \"1\"\n"}}) {
    auto [name, text] = carriedVariable({"[::1]:8080", kToken, session});
    EXPECT_EQ(name, "QUORVANE_WEB_HANDOVER");
    auto read = readCarried(text);
    // Stops here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->listen, "[::1]:8080");
    EXPECT_EQ(read->token, kToken);
    EXPECT_EQ(read->session, session);
  }
}

// One bad field refuses the whole text: the last three cases carry a good address and token, yet
// their session alone must make the read fail.
TEST(CarriedShell, RefusesWhatThisProgramWouldNeverHaveWritten) {
  // One byte over the limit, so only its length is at fault.
  const std::string big(kMaxSecretBytes + 1, 's');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "listen=127.0.0.1:1"},
      {"not an object", R"(["127.0.0.1:1"])"},
      {"no token", R"({"listen": "127.0.0.1:1"})"},
      {"no address", R"({"token": ")" + kToken + R"("})"},
      {"another machine's address", R"({"listen": "192.168.1.2:80", "token": ")" + kToken + R"("})"},
      {"an address without a port", R"({"listen": "127.0.0.1", "token": ")" + kToken + R"("})"},
      {"a short token", R"({"listen": "127.0.0.1:1", "token": ")" + kToken.substr(1) + R"("})"},
      {"a token in capitals", R"({"listen": "127.0.0.1:1", "token": ")" + std::string(64, 'A') + R"("})"},
      {"a token of other letters", R"({"listen": "127.0.0.1:1", "token": ")" + std::string(64, 'g') + R"("})"},
      {"a session that is no text", R"({"listen": "127.0.0.1:1", "token": ")" + kToken + R"(", "session": 5})"},
      {"an empty session", R"({"listen": "127.0.0.1:1", "token": ")" + kToken + R"(", "session": ""})"},
      {"a session no store keeps",
       R"({"listen": "127.0.0.1:1", "token": ")" + kToken + R"(", "session": ")" + big + R"("})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(readCarried(c.text)) << c.name;
}

}  // namespace
}  // namespace quorvane
