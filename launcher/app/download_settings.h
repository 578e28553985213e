// The download settings as the page and the command line read and set them: one limit for every
// download together, and what downloads do while a game runs. They live in the settings file
// (store/state.h); this is their checked, page-facing form.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/state.h"

namespace quorvane {

struct DownloadSettings {
  int64_t Limit = 0;         // "limit": bytes per second; 0: none
  std::string WhilePlaying;  // "whilePlaying": a kWhilePlaying text
  int64_t PlayingLimit = 0;  // "playingLimit": bytes per second while a game runs, for "limit"
};
template <class V>
void describe(V& v, DownloadSettings& d) {
  v("limit", d.Limit);
  v("whilePlaying", d.WhilePlaying);
  v("playingLimit", d.PlayingLimit);
}

// The limits a player may set, in bytes per second. Below the slowest a download of any size
// would take days, which is a mistyped unit rather than a wish; above the fastest no disk or
// link keeps up, and the budget's arithmetic stays far from overflowing.
inline constexpr int64_t kSlowestLimit = 10'000;          // 0.01 MB/s
inline constexpr int64_t kFastestLimit = 10'000'000'000;  // 10 000 MB/s

// What the settings hold, with the while-playing choice as the launcher reads it.
[[nodiscard]] DownloadSettings downloadSettingsOf(const Settings& settings);

// Puts `wanted` into `settings`: "bad_setting" (and `settings` untouched) for a limit that is
// neither 0 nor between the slowest and the fastest, a choice of no kWhilePlaying text (empty is
// "continue"), or "limit" without its lower limit. "continue" is kept as an absent member.
[[nodiscard]] Status putDownloadSettings(Settings& settings, const DownloadSettings& wanted);

}  // namespace quorvane
