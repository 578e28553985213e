// One table per word list that crosses an edge (the page, the command line, the log), so that
// every other copy is made from the table or checked against it instead of typed again.
//
// A table lists each value of its enum once, in the enum's order, beside the one text that stands
// for it; `inEnumOrder` lets the table's own file prove that at compile time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quorvane {

template <class E>
struct Word {
  E value;
  std::string_view text;
};

// True when the table holds the enum's values 0, 1, 2... in order, so that a value's text is the
// row of its number.
template <class E, size_t N>
[[nodiscard]] constexpr bool inEnumOrder(const Word<E> (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].value) != i) return false;
  }
  return true;
}

template <class E>
[[nodiscard]] constexpr std::string_view textOf(std::span<const Word<E>> table, E value) {
  return table[static_cast<size_t>(value)].text;
}

// The value a text stands for; none for a text of no row (a newer peer's word, a typo).
template <class E>
[[nodiscard]] constexpr std::optional<E> valueOf(std::span<const Word<E>> table, std::string_view text) {
  for (const Word<E>& row : table) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

}  // namespace quorvane
