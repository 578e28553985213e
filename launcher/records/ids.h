// The rule for the ids that the service gives games and that the launcher turns into folder names
// and address parts.
#pragma once

#include <string_view>

namespace quorvane {

// 1 to 40 characters from a-z, 0-9 and "-": the ids that may become folder names and address parts.
[[nodiscard]] bool validID(std::string_view id);

}  // namespace quorvane
