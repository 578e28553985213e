// The language of the launcher's few native texts (the close question and the folder dialog).
// The page chooses its own language from the web view; the two choices are independent.
#pragma once

#include <string>

namespace quorvane {

// True when native texts are Spanish. Decided once per run, on first use, then reused.
[[nodiscard]] bool nativeSpanish();

// The rule itself, for a given LANG value (empty when unset): Spanish when it begins with "es" in
// any letter case.
[[nodiscard]] bool spanishLang(const std::string& lang);

}  // namespace quorvane
