// The words the backend sends the page for a game and for the launcher's own update, one table
// each. The page draws each word by an entry of its own, the command line and the hand-off read
// them back; their copies are checked against these tables (tests/page/vocabulary.test.js and the
// command line's tests) or made from them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/words.h"

namespace quorvane {

// A game's status in the library, the first rule that holds deciding (library.cpp).
enum class GameStatus { running, busy, paused, buy, unavailable, install, update, play, closed };

inline constexpr Word<GameStatus> kGameStatuses[] = {
    {GameStatus::running, "running"},         {GameStatus::busy, "busy"},
    {GameStatus::paused, "paused"},           {GameStatus::buy, "buy"},
    {GameStatus::unavailable, "unavailable"}, {GameStatus::install, "install"},
    {GameStatus::update, "update"},           {GameStatus::play, "play"},
    {GameStatus::closed, "closed"},
};
static_assert(inEnumOrder(kGameStatuses));

// Why an installed game cannot start now (a "closed" game): no connection with the service, its
// server is down, or the service no longer lets this launcher start games.
enum class ClosedReason { quorvane, server, launcher };

inline constexpr Word<ClosedReason> kClosedReasons[] = {
    {ClosedReason::quorvane, "quorvane"},
    {ClosedReason::server, "server"},
    {ClosedReason::launcher, "launcher"},
};
static_assert(inEnumOrder(kClosedReasons));

// The launcher's own update: none announced, one to fetch by hand from the service's page, its
// download under way, ready to restart into, or its download failed.
enum class SelfUpdateState { none, manual, downloading, ready, failed };

inline constexpr Word<SelfUpdateState> kSelfUpdateStates[] = {
    {SelfUpdateState::none, ""},
    {SelfUpdateState::manual, "manual"},
    {SelfUpdateState::downloading, "downloading"},
    {SelfUpdateState::ready, "ready"},
    {SelfUpdateState::failed, "failed"},
};
static_assert(inEnumOrder(kSelfUpdateStates));

[[nodiscard]] constexpr std::string_view textOf(GameStatus status) {
  return textOf<GameStatus>(kGameStatuses, status);
}
[[nodiscard]] constexpr std::string_view textOf(ClosedReason reason) {
  return textOf<ClosedReason>(kClosedReasons, reason);
}
[[nodiscard]] constexpr std::string_view textOf(SelfUpdateState state) {
  return textOf<SelfUpdateState>(kSelfUpdateStates, state);
}
[[nodiscard]] constexpr std::optional<GameStatus> gameStatusOf(std::string_view text) {
  return valueOf<GameStatus>(kGameStatuses, text);
}
[[nodiscard]] constexpr std::optional<ClosedReason> closedReasonOf(std::string_view text) {
  return valueOf<ClosedReason>(kClosedReasons, text);
}

}  // namespace quorvane
