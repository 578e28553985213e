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

// A game's name with a right-to-left override would otherwise make a terminal draw the rest of
// its line backwards, so "jugar ID: error" could read as something else.
TEST(Log, BidirectionalControlsAreEscapedSoAValueCannotReorderItsLine) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       R"(\u202a\u202b\u202c\u202d\u202e)"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"(\u2066\u2067\u2068\u2069)"},
      {"an override inside a name",
       "Bruma\xe2\x80\xae"
       "gnp.exe",
       R"(Bruma\u202egnp.exe)"},
      // Their neighbours stay as they are: the em dash, the ellipsis, the narrow no-break space,
      // U+2065 and U+206A.
      {"neighbours stay", "\xe2\x80\x94\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x94\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"a cut override at the end", "a\xe2\x80", "a\xe2\x80"},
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
