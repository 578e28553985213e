#include "cli/library_table.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane::cli {

namespace {

constexpr size_t kColumns = 5;
using Row = std::array<std::string, kColumns>;

struct StatusWords {
  std::string_view status;
  std::string_view spanish;
  std::string_view english;
};

constexpr StatusWords kStatuses[] = {
    {"play", "instalado", "installed"},
    {"install", "sin instalar", "not installed"},
    {"update", "actualización disponible", "update available"},
    {"buy", "no está en tu cuenta", "not in your account"},
    {"unavailable", "no disponible", "not available"},
    {"busy", "ocupado", "busy"},
    {"paused", "en pausa", "paused"},
    {"running", "abierto", "running"},
};

// Why an installed game cannot start now (GameView's "closed").
constexpr StatusWords kClosed[] = {
    {"server", "cerrado: servidor apagado", "closed: server down"},
    {"quorvane", "cerrado: sin conexión", "closed: offline"},
    {"launcher", "cerrado: launcher antiguo", "closed: launcher too old"},
};

std::string statusWords(const GameView& v, Language language) {
  std::span<const StatusWords> table = kStatuses;
  std::string_view key = v.Status;
  if (v.Status == "closed") {
    table = kClosed;
    key = v.Closed;
  }
  auto found = std::ranges::find(table, key, &StatusWords::status);
  if (found == table.end()) return v.Status;  // a status newer than this table: its own word
  return say(found->spanish, found->english, language);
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
  for (const GameView& v : views) rows.push_back({v.ID, v.Name, statusWords(v, language), v.Have, v.Version});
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
