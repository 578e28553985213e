#include "cli/progress.h"

#include <algorithm>

#include "cli/json_lines.h"
#include "cli/safe_text.h"

namespace quorvane::cli {

namespace {

constexpr int kBarCells = 24;

bool measured(const Progress& p) {
  return p.Phase == "downloading" || p.Phase == "verifying" || p.Phase == "moving";
}

// Cut to at most `cells` characters (UTF-8 sequences count once), so the bar never wraps a line.
std::string fitTo(const std::string& text, int cells) {
  int seen = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const bool starts = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (starts && seen++ == cells) return text.substr(0, at);
  }
  return text;
}

int visibleCells(const std::string& text) {
  return static_cast<int>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

int progressPercent(const Progress& p) {
  if (p.Total <= 0) return 0;
  return static_cast<int>(std::clamp<int64_t>(p.Done * 100 / p.Total, 0, 100));
}

std::string progressText(const Progress& p, Language language) {
  if (!measured(p)) return say(p.Phase == "installing" ? "Instalando…" : "Comprobando archivos…", language);
  std::string text = p.Phase == "downloading" ? "Descargando · "
                     : p.Phase == "moving"    ? "Moviendo · "
                                              : "Revisando archivos · ";
  text += std::to_string(progressPercent(p)) + " %";
  text += " · " + pageSize(p.Done) + " de " + pageSize(p.Total);
  if (p.Speed > 0) text += " · " + pageSize(static_cast<int64_t>(p.Speed)) + "/s";
  if (p.ETA >= 0 && p.Speed > 0) text += " · quedan " + pageDuration(p.ETA);
  return say(text, language);
}

ProgressDisplay::ProgressDisplay(std::FILE* out, Display mode, Language language, int width)
    : out_(out), mode_(mode), language_(language), width_(std::max(width, 20)) {}

void ProgressDisplay::show(const Progress& p) {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case Display::bar:
      drawBar(p);
      break;
    case Display::lines:
      writeLine(p);
      break;
    case Display::json:
      writeJson(p);
      break;
  }
  std::fflush(out_);
}

void ProgressDisplay::drawBar(const Progress& p) {
  // Installing fills the bar, as on the page: the files are all there and only move into place.
  const int filled = p.Phase == "installing" ? kBarCells : progressPercent(p) * kBarCells / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "] ";
  line = fitTo(line + progressText(p, language_), width_ - 1);
  // Spaces over what a longer line before left; "\r" returns to the line's start.
  line += std::string(std::max(0, width_ - 1 - visibleCells(line)), ' ');
  std::fprintf(out_, "\r%s", line.c_str());
  drawn_ = true;
}

void ProgressDisplay::writeLine(const Progress& p) {
  const int tenth = measured(p) ? progressPercent(p) / 10 : -1;
  if (p.Phase == lastPhase_ && tenth == lastTenth_) return;
  lastPhase_ = p.Phase;
  lastTenth_ = tenth;
  std::fprintf(out_, "%s: %s\n", safeText(p.Game).c_str(), progressText(p, language_).c_str());
}

void ProgressDisplay::writeJson(const Progress& p) {
  // The reporting thread repeats a step that did not move (a stalled download): one line says it.
  if (last_ == p) return;
  last_ = p;
  std::fputs(progressLine(p).c_str(), out_);
}

void ProgressDisplay::finish() {
  std::lock_guard lock(mu_);
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::fflush(out_);
}

}  // namespace quorvane::cli
