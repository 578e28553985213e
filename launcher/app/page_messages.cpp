#include "app/page_messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/language.h"

namespace quorvane {

namespace {

constexpr std::string_view kSpacePrefix = "space:";

// Longest first, so that at each place the longest piece that begins there wins (i18n.js sorts
// its matcher's alternatives the same way).
const std::vector<Phrase>& piecesByLength() {
  static const std::vector<Phrase> pieces = [] {
    std::vector<Phrase> sorted(pagePhrases().begin(), pagePhrases().end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Phrase& a, const Phrase& b) { return a.spanish.size() > b.spanish.size(); });
    return sorted;
  }();
  return pieces;
}

const Phrase* pieceAt(std::string_view text) {
  for (const Phrase& p : piecesByLength()) {
    if (!p.spanish.empty() && text.starts_with(p.spanish)) return &p;
  }
  return nullptr;
}

std::string_view spanishFor(std::string_view code) {
  auto errors = pageErrors();
  auto known = std::ranges::find(errors, code, &PageError::code);
  if (known != errors.end()) return known->spanish;
  return std::ranges::find(errors, std::string_view("server"), &PageError::code)->spanish;
}

// Intl.NumberFormat('es-ES') for a number given in hundredths: a decimal comma, at most two
// decimals without trailing zeros, and "." between groups of three only from five whole digits on.
std::string spanishNumber(int64_t hundredths) {
  std::string whole = std::to_string(hundredths / 100);
  if (whole.size() >= 5) {
    for (auto at = static_cast<std::ptrdiff_t>(whole.size()) - 3; at > 0; at -= 3) whole.insert(at, ".");
  }
  int64_t cents = hundredths % 100;
  if (cents == 0) return whole;
  std::string decimals = cents < 10 ? "0" + std::to_string(cents) : std::to_string(cents);
  if (decimals.back() == '0') decimals.pop_back();
  return whole + "," + decimals;
}

// Math.round: halves go up.
int64_t roundHalfUp(double x) {
  return static_cast<int64_t>(std::floor(x + 0.5));
}

}  // namespace

Language systemLanguage() {
  // POSIX's order: LC_ALL overrides LC_MESSAGES, which overrides LANG; an empty one counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return spanishLang(value) ? Language::spanish : Language::english;
  }
  return Language::english;
}

std::string say(std::string_view spanish, Language language) {
  if (language == Language::spanish) return std::string(spanish);
  std::string out;
  out.reserve(spanish.size());
  for (size_t at = 0; at < spanish.size();) {
    if (const Phrase* piece = pieceAt(spanish.substr(at))) {
      out += piece->english;
      at += piece->spanish.size();
    } else {
      out += spanish[at++];
    }
  }
  return out;
}

std::string say(std::string_view spanish, std::string_view english, Language language) {
  return std::string(language == Language::spanish ? spanish : english);
}

std::string errorMessage(std::string_view code, Language language) {
  if (code.starts_with(kSpacePrefix)) {
    // Read as the page reads it (/^space:(\d+)/): the digits right after the colon.
    std::string_view digits = code.substr(kSpacePrefix.size());
    int64_t missing = 0;
    auto read = std::from_chars(digits.data(), digits.data() + digits.size(), missing);
    if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9' && read.ec == std::errc()) {
      return say("No hay espacio suficiente en el disco: faltan " + pageSize(missing) + ".", language);
    }
  }
  return say(spanishFor(code), language);
}

std::string pageSize(int64_t bytes) {
  const double n = static_cast<double>(std::max<int64_t>(bytes, 0));
  if (n >= 1e9) return spanishNumber(roundHalfUp(n / 1e7)) + " GB";
  if (n >= 1e6) return spanishNumber(roundHalfUp(n / 1e6) * 100) + " MB";
  return spanishNumber(std::max<int64_t>(1, roundHalfUp(n / 1000)) * 100) + " KB";
}

}  // namespace quorvane
