// The development speed limit: QUORVANE_DEV_LIMIT_MB, megabytes (10^6 bytes) per second for each
// download, which scripts/run and the tests set to watch an install at leisure. The programs read
// it once at start and hand it to the engine in InstallOptions; the engine reads no environment.
#pragma once

namespace quorvane {

// `text` as bytes per second; 0 (no limit) when empty, unparsable, not positive or not finite.
[[nodiscard]] double parseSpeedLimit(const char* text);
// QUORVANE_DEV_LIMIT_MB of this process as bytes per second.
[[nodiscard]] double speedLimitFromEnv();

}  // namespace quorvane
