// The page's words outside the page: the message for each error code, the page's Spanish pieces
// and their English, and the language rule. The command line and the desktop's notifications say
// what they say in them.
//
// Spanish is written and turned into English piece by piece, as the page's English layer
// (i18n.js) does; both tables are generated at build time from the page's own files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

struct PageError {
  std::string_view code;
  std::string_view spanish;
};
struct Phrase {
  std::string_view spanish;
  std::string_view english;
};
// Generated from app.js (ERRORS) and i18n.js (PHRASES).
[[nodiscard]] std::span<const PageError> pageErrors();
[[nodiscard]] std::span<const Phrase> pagePhrases();

enum class Language { spanish, english };

// The page's rule, read from the system's locale (LC_ALL, then LC_MESSAGES, then LANG, the first
// one set): Spanish when it names Spanish ("es", "es_ES.UTF-8"), English otherwise.
[[nodiscard]] Language systemLanguage();

// `spanish` in `language`: for English, every Spanish piece of the page's table replaced, the
// longest piece that begins at a place winning, as i18n.js translates.
[[nodiscard]] std::string say(std::string_view spanish, Language language);
// Words of our own that the page never writes (help, table headings, notifications).
[[nodiscard]] std::string say(std::string_view spanish, std::string_view english, Language language);

// The page's message for an error code: "space:N" names the bytes missing; a code it does not
// know gets the message of "server", as on the page.
[[nodiscard]] std::string errorMessage(std::string_view code, Language language);

// A size in the page's decimal units and Spanish number form: "820 KB", "13 MB", "1,25 GB".
[[nodiscard]] std::string pageSize(int64_t bytes);

}  // namespace quorvane
