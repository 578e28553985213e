// `quorvane config`: the download settings as the command line reads and sets them. A rate is
// written as the player types it: a number and a decimal unit, K, M or G (10^3, 10^6 or 10^9 bytes
// per second, "20M", "500K", "1.5M"), or "off" for no limit. And the games' entries in the
// applications menu, "on" or "off" for all games or for one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/download_settings.h"
#include "cli/messages.h"
#include "store/state.h"

namespace quorvane::cli {

// One change of `quorvane config`: the limit, the while-playing choice with its lower limit, or
// the menu entries of one game or all.
struct ConfigChange {
  enum class Setting { downloadLimit, whilePlaying, menuEntries };
  Setting setting = Setting::downloadLimit;
  int64_t rate = 0;  // bytes per second: the limit (0: off), or the lower limit for "limit"
  WhilePlaying choice = WhilePlaying::continue_;
  std::string game;  // menuEntries: the game, or empty for all games
  bool on = true;    // menuEntries: on or off
};

// The setting names the command takes, for its help and the shell completion.
inline constexpr std::string_view kDownloadLimitName = "download-limit";
inline constexpr std::string_view kWhilePlayingName = "while-playing";
inline constexpr std::string_view kMenuEntriesName = "menu-entries";

// A typed rate in bytes per second; none for what is no rate. "off" is 0.
[[nodiscard]] std::optional<int64_t> parseRate(std::string_view text);
// A rate in the form parseRate reads back to the same bytes: "20M", "1.5M", "500K", "off".
[[nodiscard]] std::string rateWord(int64_t bytes);

// The words after "config": none (show the settings, no change), or a change. A wrong one
// answers its reason in `language`.
[[nodiscard]] std::expected<std::optional<ConfigChange>, std::string> readConfigWords(
    std::span<const std::string> words, Language language);

// `change` applied to the settings as they are (the lower limit stays when another choice is made).
[[nodiscard]] DownloadSettings changed(DownloadSettings settings, const ConfigChange& change);

// The settings as lines in the command's own words, "download-limit 20M" and "while-playing
// limit 2.5M", so that each line is what sets it again; and as the page's JSON object.
[[nodiscard]] std::string configText(const DownloadSettings& settings);
[[nodiscard]] std::string configJson(const DownloadSettings& settings);

// The menu entries' settings as lines of the same kind, "menu-entries off" and "menu-entries GAME
// off", only for what the player turned off: nothing while every game has its entry.
[[nodiscard]] std::string menuConfigText(const MenuSettings& menu);
// The page's object for `--json`, with the menu entries as "menuEntries" once something is off.
[[nodiscard]] std::string configJson(const DownloadSettings& settings, const MenuSettings& menu);

}  // namespace quorvane::cli
