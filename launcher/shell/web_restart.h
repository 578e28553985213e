// What a web shell hands to the launcher that replaces it after a self-update, so that the page
// open in the browser carries on by itself: the address it served and its token (the page holds
// both), and the sign-in when only this process held it (--memory-credentials).
//
// It travels in the environment of the new program as one JSON text, never in its arguments,
// which every user of the machine can read; the new shell takes it out of its environment before
// anything else runs, so the games it starts never see it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

inline constexpr const char* kCarriedShellVariable = "QUORVANE_WEB_HANDOVER";

struct CarriedShell {
  std::string listen;  // "HOST:PORT", as the old shell served it
  std::string token;   // 64 hex digits
  std::optional<std::string> session;
};

// The variable's name and text.
[[nodiscard]] std::pair<std::string, std::string> carriedVariable(const CarriedShell& carried);

// None for a text that is not a hand-over this program would have written: an address outside the
// loopback, a token that is not 64 hex digits, a sign-in longer than any store keeps.
[[nodiscard]] std::optional<CarriedShell> readCarried(std::string_view text);

// Takes the variable out of this process's environment and reads it; none when it was not set.
// Called before any thread starts.
[[nodiscard]] std::optional<CarriedShell> takeCarriedShell();

}  // namespace quorvane
