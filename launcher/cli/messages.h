// What the command line says, in the page's words (app/page_messages.h), and the few words of
// its own that only a terminal needs.
#pragma once

#include <cstdint>
#include <string>

#include "app/page_messages.h"

namespace quorvane::cli {

using quorvane::errorMessage;
using quorvane::Language;
using quorvane::PageError;
using quorvane::pageErrors;
using quorvane::pagePhrases;
using quorvane::pageSize;
using quorvane::Phrase;
using quorvane::say;
using quorvane::systemLanguage;

// A time left in the page's words: "menos de un minuto", "3 minutos", "2 h 5 min".
[[nodiscard]] std::string pageDuration(int64_t seconds);

}  // namespace quorvane::cli
