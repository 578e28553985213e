#include "app/language.h"

#include <cctype>
#include <cstdlib>

namespace quorvane {

bool spanishLang(const std::string& lang) {
  return lang.size() >= 2 && std::tolower(static_cast<unsigned char>(lang[0])) == 'e' &&
         std::tolower(static_cast<unsigned char>(lang[1])) == 's';
}

bool nativeSpanish() {
  // The system's preferred-languages list is only asked for on macOS (`defaults read -g
  // AppleLanguages`); on Windows and Linux that command does not exist, so LANG decides.
  static const bool spanish = [] {
    const char* lang = std::getenv("LANG");
    return spanishLang(lang != nullptr ? lang : "");
  }();
  return spanish;
}

}  // namespace quorvane
