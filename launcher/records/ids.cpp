/*
 * Tests an id's length, then its bytes in turn.
 */
#include "records/ids.h"

namespace quorvane {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    // Dots and slashes fail, so ".." is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvane
