#include "cli/library_table.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/vocabulary.h"
#include "cli/safe_text.h"

namespace quorvane::cli {

namespace {

constexpr size_t kColumns = 5;
using Row = std::array<std::string, kColumns>;

template <class E>
struct Words {
  E value;
  std::string_view spanish;
  std::string_view english;
};

// Every status and closing reason the backend sends has its words, in the order of its table, so
// that a new one cannot pass unnoticed as its raw text.
template <class E, size_t N, size_t M>
constexpr bool wordsForEvery(const Words<E> (&words)[N], const Word<E> (&values)[M]) {
  if (N != M) return false;
  for (size_t i = 0; i < N; ++i) {
    if (words[i].value != values[i].value) return false;
  }
  return true;
}

// A "closed" game's status is its closing reason's.
constexpr Words<GameStatus> kStatuses[] = {
    {GameStatus::running, "abierto", "running"},
    {GameStatus::busy, "ocupado", "busy"},
    {GameStatus::paused, "en pausa", "paused"},
    {GameStatus::buy, "no está en tu cuenta", "not in your account"},
    {GameStatus::unavailable, "no disponible", "not available"},
    {GameStatus::install, "sin instalar", "not installed"},
    {GameStatus::update, "actualización disponible", "update available"},
    {GameStatus::play, "instalado", "installed"},
    {GameStatus::closed, "cerrado", "closed"},
};
static_assert(wordsForEvery(kStatuses, kGameStatuses));

constexpr Words<ClosedReason> kClosed[] = {
    {ClosedReason::quorvane, "cerrado: sin conexión", "closed: offline"},
    {ClosedReason::server, "cerrado: servidor apagado", "closed: server down"},
    {ClosedReason::launcher, "cerrado: launcher antiguo", "closed: launcher too old"},
};
static_assert(wordsForEvery(kClosed, kClosedReasons));

template <class E, size_t N>
std::string wordsOf(const Words<E> (&table)[N], E value, Language language) {
  const Words<E>& row = table[static_cast<size_t>(value)];
  return say(row.spanish, row.english, language);
}

std::string statusWords(const GameView& v, Language language) {
  const std::optional<GameStatus> status = gameStatusOf(v.Status);
  if (!status) return v.Status;  // a status newer than this program: its own word
  // A paused download counts what it has staged, as the page's bar draws it.
  if (*status == GameStatus::paused && v.Prog && v.Prog->Done > 0) {
    return wordsOf(kStatuses, *status, language) + " · " + pageSize(v.Prog->Done);
  }
  if (*status != GameStatus::closed) return wordsOf(kStatuses, *status, language);
  const std::optional<ClosedReason> reason = closedReasonOf(v.Closed);
  if (!reason) return v.Status;
  return wordsOf(kClosed, *reason, language);
}

size_t cells(std::string_view text) {
  return static_cast<size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string line(const Row& row, const std::array<size_t, kColumns>& widths) {
  std::string out;
  for (size_t c = 0; c < kColumns; ++c) {
    out += row[c];
    if (c + 1 < kColumns) out += std::string(widths[c] - cells(row[c]) + 2, ' ');
  }
  // The last column may be empty: no spaces left at the end of a line.
  out.erase(out.find_last_not_of(' ') + 1);
  return out + "\n";
}

}  // namespace

std::string libraryTable(const std::vector<GameView>& views, Language language) {
  std::vector<Row> rows;
  rows.push_back({say("JUEGO", "GAME", language), say("NOMBRE", "NAME", language), say("ESTADO", "STATUS", language),
                  say("INSTALADA", "INSTALLED", language), say("PUBLICADA", "PUBLISHED", language)});
  // Every cell may hold the service's text (a new status shows as it came).
  for (const GameView& v : views) {
    rows.push_back(
        {safeText(v.ID), safeText(v.Name), safeText(statusWords(v, language)), safeText(v.Have), safeText(v.Version)});
  }
  std::array<size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], cells(row[c]));
  }
  std::string table;
  for (const Row& row : rows) table += line(row, widths);
  return table;
}

std::string libraryJson(const std::vector<GameView>& views) {
  Json list = Json::array();
  for (const GameView& v : views) list.push_back(toJson(v));
  // A folder name need not be UTF-8 on Linux; the JSON text must be.
  return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace quorvane::cli
