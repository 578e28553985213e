// The UTF-8/UTF-16 boundary of the Windows build and the system's error texts.
#include "base/win32.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store/state.h"

namespace quorvane {
namespace {

TEST(Win32Text, Utf8AndUtf16RoundTrip) {
  struct Case {
    const char* utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"juego", L"juego"},
      {"ñandú", L"\u00f1and\u00fa"},
      {"日本", L"\u65e5\u672c"},
      // Beyond the Basic Multilingual Plane: one character, two UTF-16 units.
      {"\xf0\x9f\x8e\xae", L"\xd83c\xdfae"},
      {"C:\\Juegos\\ñ 日本\\a.exe", L"C:\\Juegos\\\u00f1 \u65e5\u672c\\a.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(widen(c.utf8), c.utf16);
    EXPECT_EQ(widenExact(c.utf8), c.utf16);
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  // A NUL inside the text is kept, not taken for its end.
  EXPECT_EQ(widen(std::string_view("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(Win32Text, TextThatIsNotUtf8IsRefusedExactlyAndReplacedOtherwise) {
  const char* const cases[] = {
      "\xff",              // never a UTF-8 byte
      "a\xe6\x97",         // a sequence cut short
      "\xc0\xaf",          // an overlong "/"
      "\xed\xa0\x80",      // a surrogate written as UTF-8
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const char* text : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(widenExact(text), std::nullopt);
    const std::wstring lenient = widen(text);
    EXPECT_NE(lenient.find(L'\xfffd'), std::wstring::npos) << "no replacement character";
  }
  // An unpaired surrogate, which Windows file names may hold, comes out as U+FFFD.
  EXPECT_EQ(narrow(std::wstring(L"a\xd800z")), "a\xef\xbf\xbdz");
}

TEST(Win32Error, NamesWhatFailedAndTheSystemsReason) {
  const Error missing = windowsError("abrir ñ.json", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.kind(), ErrorKind::other);
  const std::string text = missing.message();
  ASSERT_GT(text.size(), std::string("abrir ñ.json: ").size());
  EXPECT_EQ(text.rfind("abrir ñ.json: ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // A code the system has no text for still says which code it was.
  EXPECT_EQ(windowsError("x", 0x2badc0deu).message(), "x: error 732807390");
}

TEST(Win32Platform, TheUsersFoldersComeBackWhole) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", L"C:\\Usuarios\\\u00f1and\u00fa\\\u65e5\u672c"));
  const auto roaming = roamingAppData();
  ASSERT_TRUE(roaming.has_value());
  EXPECT_EQ(narrow(roaming->native()), "C:\\Usuarios\\ñandú\\日本");
}

// The catalogue's names are UTF-8; a name joined to the path as narrow text would be read in the
// system's ANSI code page, so "Ámbar" would be installed into a folder named "Ã\u0081mbar".
TEST(Win32Platform, TheDefaultGameFolderKeepsTheGamesName) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Usuarios\\\u00f1and\u00fa"));
  const char* const names[] = {"Ámbar", "日本 (2)", "\xf0\x9f\x8e\xae"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(narrow(defaultDir(name).native()), std::string("C:\\Usuarios\\ñandú\\Programs\\Quorvane\\") + name);
  }
}

}  // namespace
}  // namespace quorvane
