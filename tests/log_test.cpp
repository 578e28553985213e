// The diagnostic log: one line per message, whatever outside text the message carries.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/captured_stderr.h"
#include "support/pattern.h"

namespace quorvane {
namespace {

// What one logf call wrote, without its time stamp; fails the test unless it is exactly one line
// that starts with the stamp.
std::string loggedLine(const std::string& value) {
  testing::CapturedStderr captured;
  logf("puente: método desconocido: %s", value.c_str());
  std::string text = captured.text();
  const auto m = testing::matchWhole(text, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  EXPECT_TRUE(m) << "not one stamped line: " << text;
  return m ? (*m)[1] : text;
}

TEST(Log, ControlCharactersInValuesAreEscapedSoAValueCannotForgeALine) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"line feed", "Start\n2026/12/15 17:30:01 sesión: cerrada", R"(Start\n2026/12/15 17:30:01 sesión: cerrada)"},
      {"carriage return", "Start\rsesión: cerrada", R"(Start\rsesión: cerrada)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"terminal escape", "\x1b[2J\x1b[31mrojo", R"(\x1b[2J\x1b[31mrojo)"},
      {"other C0 and DEL", std::string("\x01\x08\x0b\x0c\x1f\x7f"), R"(\x01\x08\x0b\x0c\x1f\x7f)"},
      {"C1 controls in UTF-8",
       "\xc2\x85next\xc2\x9b"
       "2J",
       R"(\u0085next\u009b2J)"},
      // Text that is no control stays as it is.
      {"letters and symbols", "Canción ñ € \xf0\x9f\x8e\xae", "Canción ñ € \xf0\x9f\x8e\xae"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"backslashes", R"(C:\Juegos\Bruma\n)", R"(C:\Juegos\Bruma\n)"},
      {"a lone lead byte at the end", "a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loggedLine(c.value), "puente: método desconocido: " + c.written);
  }
}

TEST(Log, ANulInAMessageIsEscapedAndTheLineGoesOn) {
  testing::CapturedStderr captured;
  logLine(std::string_view("antes\0después", 14));
  std::string text = captured.text();
  ASSERT_GT(text.size(), 20u) << text;
  EXPECT_EQ(text.substr(20), "antes\\x00después\n");
}

}  // namespace
}  // namespace quorvane
