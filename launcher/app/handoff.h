// The hand-off request on a launcher's command line: "--jugar=" followed by a game id, given by a
// game that the player started by hand.
#pragma once

#include <string>
#include <vector>

namespace quorvane {

// The id of the first hand-off request with a valid id among `args` (the arguments without the
// program name); empty when there is none. Requests with an empty or invalid id are skipped.
[[nodiscard]] std::string wantedIn(const std::vector<std::string>& args);

}  // namespace quorvane
