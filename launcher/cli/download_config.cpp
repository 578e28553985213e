/*
 * Turns the words typed after «config» into one settings change, and writes the resulting settings
 * back as text or JSON. A rate travels as a count of bytes, with 0 for off: parseRate reads it,
 * rateFrom applies the limits or gives the reason for a refusal, and rateWord writes it in a form
 * parseRate reads again. The caller passes what readConfigWords returns to changed, stores the
 * result and prints that. Nothing here touches the disk or keeps state between calls.
 */
#include "cli/download_config.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.h"

namespace quorvane::cli {

namespace {

// Powers of ten, not of 1024: "20M" is 20000000 bytes. Reading and writing share these, so a rate
// comes back as the same number.
constexpr int64_t kKilo = 1'000;
constexpr int64_t kMega = 1'000'000;
constexpr int64_t kGiga = 1'000'000'000;

std::optional<int64_t> unitOf(char letter) {
  // The cast matters: tolower has no defined result for a negative char, which a non-ASCII byte
  // can be.
  switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'k':
      return kKilo;
    case 'm':
      return kMega;
    case 'g':
      return kGiga;
    default:
      return std::nullopt;
  }
}

bool caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The number before the unit: digits with at most one decimal point or comma between digits.
std::optional<double> numberOf(std::string_view text) {
  // A comma is stored as a point, so "1,5" and "1.5" read alike; ".5", "5." and "1.5.2" are
  // refused.
  std::string plain;
  bool point = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      plain += c;
    } else if ((c == '.' || c == ',') && !point && i > 0 && i + 1 < text.size()) {
      point = true;
      plain += '.';
    } else {
      return std::nullopt;
    }
  }
  if (plain.empty() || plain.size() > 24) return std::nullopt;
  return std::strtod(plain.c_str(), nullptr);
}

// `bytes` / `unit` exactly, without trailing zeros: 1500000 / 10^6 is "1.5".
std::string decimal(int64_t bytes, int64_t unit) {
  std::string text = std::to_string(bytes / unit);
  int64_t rest = bytes % unit;
  if (rest == 0) return text;
  // Adding the unit puts a 1 in front that keeps the leading zeros of the fraction, and substr
  // drops it again: 1050000 over 10^6 leaves 50000, then "1050000", "050000" and finally "05",
  // giving "1.05". As rest is not zero here, the loop stops at a digit before the text runs out.
  std::string fraction = std::to_string(unit + rest).substr(1);
  while (fraction.ends_with('0')) fraction.pop_back();
  return text + "." + fraction;
}

std::string rangeReason(Language language) {
  return say("la velocidad va de " + rateWord(kSlowestLimit) + " a " + rateWord(kFastestLimit) + ", u off",
             "the rate goes from " + rateWord(kSlowestLimit) + " to " + rateWord(kFastestLimit) + ", or off", language);
}

// A rate the launcher takes, or the reason it is none.
std::expected<int64_t, std::string> rateFrom(std::string_view word, bool offAllowed, Language language) {
  const std::optional<int64_t> rate = parseRate(word);
  if (!rate) {
    return std::unexpected(
        say("velocidad no válida: ", "not a rate: ", language) + std::string(word) +
        say(" (por ejemplo 20M, 500K, 1.5M u off)", " (for example 20M, 500K, 1.5M or off)", language));
  }
  if (*rate == 0 && !offAllowed) {
    return std::unexpected(say("el límite mientras juegas no puede ser off: elige continue",
                               "the limit while playing cannot be off: choose continue", language));
  }
  // Zero means off and skips the range check. A number too large for parseRate arrives as one
  // above the fastest limit, so it is refused here with the range as the reason.
  if (*rate != 0 && (*rate < kSlowestLimit || *rate > kFastestLimit)) return std::unexpected(rangeReason(language));
  return *rate;
}

std::string usage(Language language) {
  return say(
      "se escribe «config download-limit VELOCIDAD», «config while-playing continue|limit VELOCIDAD|pause» o "
      "«config menu-entries [JUEGO] on|off»",
      "it reads «config download-limit RATE», «config while-playing continue|limit RATE|pause» or "
      "«config menu-entries [GAME] on|off»",
      language);
}

// "menu-entries on|off" for every game, "menu-entries GAME on|off" for one.
std::expected<ConfigChange, std::string> menuChange(std::span<const std::string> words, Language language) {
  // `words` still begins with the setting's name, so the state is the last word in both forms. The
  // game is not checked here: an unknown id comes to light when the change is applied.
  ConfigChange change;
  change.setting = ConfigChange::Setting::menuEntries;
  if (words.size() != 2 && words.size() != 3) return std::unexpected(usage(language));
  const std::string& state = words.back();
  if (state != "on" && state != "off") return std::unexpected(usage(language));
  change.on = state == "on";
  if (words.size() == 3) change.game = words[1];
  return change;
}

}  // namespace

std::optional<int64_t> parseRate(std::string_view text) {
  if (caseless(text, "off")) return 0;
  // "20M", and the "20MB" or "20MB/s" of the page's own way of writing a speed.
  if (text.size() >= 4 && caseless(text.substr(text.size() - 2), "/s")) text.remove_suffix(2);
  if (text.size() >= 3 && caseless(text.substr(text.size() - 1), "b")) text.remove_suffix(1);
  // What is left must hold at least one digit and the unit letter. "/s" goes before "b", so
  // "20MB/s" shrinks to "20MB" and then "20M"; a bare "20" has no unit and is refused.
  if (text.size() < 2) return std::nullopt;
  const std::optional<int64_t> unit = unitOf(text.back());
  const std::optional<double> number = numberOf(text.substr(0, text.size() - 1));
  if (!unit || !number) return std::nullopt;
  // Rounded rather than cut off, since a decimal fraction held in binary may land just below the
  // whole byte count meant.
  const double bytes = std::round(*number * static_cast<double>(*unit));
  // Beyond any limit the launcher takes, but still a number: the range check says why.
  if (bytes > 1e15) return kFastestLimit + 1;
  return static_cast<int64_t>(bytes);
}

std::string rateWord(int64_t bytes) {
  if (bytes <= 0) return "off";
  if (bytes >= kGiga) return decimal(bytes, kGiga) + "G";
  if (bytes >= kMega) return decimal(bytes, kMega) + "M";
  return decimal(bytes, kKilo) + "K";
}

std::expected<std::optional<ConfigChange>, std::string> readConfigWords(std::span<const std::string> words,
                                                                        Language language) {
  // No words is a valid request to show the settings, distinct from the error text that a wrong
  // command gives.
  if (words.empty()) return std::nullopt;
  ConfigChange change;
  if (words[0] == kDownloadLimitName) {
    if (words.size() != 2) return std::unexpected(usage(language));
    auto rate = rateFrom(words[1], true, language);
    if (!rate) return std::unexpected(rate.error());
    // `setting` is not assigned on this path, which relies on ConfigChange starting out as
    // downloadLimit.
    change.rate = *rate;
    return change;
  }
  if (words[0] == kMenuEntriesName) {
    auto menu = menuChange(words, language);
    if (!menu) return std::unexpected(menu.error());
    return *menu;
  }
  if (words[0] != kWhilePlayingName) {
    return std::unexpected(say("ajuste desconocido: ", "unknown setting: ", language) + words[0] + " (" +
                           usage(language) + ")");
  }
  change.setting = ConfigChange::Setting::whilePlaying;
  // The size is tested first, so words[1] is not read when the setting's name stands alone.
  const std::optional<WhilePlaying> choice = words.size() >= 2 ? whilePlayingOf(words[1]) : std::nullopt;
  if (!choice) return std::unexpected(usage(language));
  change.choice = *choice;
  // The lower limit goes with "limit" alone, and "limit" needs it.
  if ((*choice == WhilePlaying::limit) != (words.size() == 3) || words.size() > 3)
    return std::unexpected(usage(language));
  if (*choice == WhilePlaying::limit) {
    auto rate = rateFrom(words[2], false, language);
    if (!rate) return std::unexpected(rate.error());
    change.rate = *rate;
  }
  return change;
}

// Takes download settings only; config applies a menuEntries change elsewhere, and here it would
// be handled as a while-playing one. Choosing continue or pause leaves the stored PlayingLimit as
// it was.
DownloadSettings changed(DownloadSettings settings, const ConfigChange& change) {
  if (change.setting == ConfigChange::Setting::downloadLimit) {
    settings.Limit = change.rate;
    return settings;
  }
  settings.WhilePlaying = std::string(textOf(change.choice));
  if (change.choice == WhilePlaying::limit) settings.PlayingLimit = change.rate;
  return settings;
}

// Each line must end in a newline, because config prints up to each one it finds and would drop an
// unfinished tail.
std::string configText(const DownloadSettings& settings) {
  // Appended piece by piece, as menuConfigText below.
  std::string text;
  text.append(kDownloadLimitName).append("  ").append(rateWord(settings.Limit)).append("\n");
  text.append(kWhilePlayingName).append("   ").append(settings.WhilePlaying);
  if (settings.WhilePlaying == textOf(WhilePlaying::limit)) text.append(" ").append(rateWord(settings.PlayingLimit));
  return text.append("\n");
}

std::string configJson(const DownloadSettings& settings) {
  return encodeJson(settings) + "\n";
}

std::string menuConfigText(const MenuSettings& menu) {
  // Appended piece by piece: gcc 12 warns of a false overflow in the temporaries of `a + b + c`.
  std::string text;
  // Adds no newline itself: the caller ends the line, after " off" when a game is named.
  const auto line = [&text](std::string_view rest) { text.append(kMenuEntriesName).append("    ").append(rest); };
  if (!menu.All) line("off\n");
  for (const std::string& game : menu.Off) {
    line(game);
    text.append(" off\n");
  }
  return text;
}

std::string configJson(const DownloadSettings& settings, const MenuSettings& menu) {
  // With nothing turned off the menuEntries key is left out, just as menuConfigText then gives no
  // lines.
  if (menu.All && menu.Off.empty()) return configJson(settings);
  Json object = toJson(settings);
  object["menuEntries"] = toJson(menu);
  return dumpJson(object) + "\n";
}

}  // namespace quorvane::cli
