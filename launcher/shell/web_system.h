// The steps of the web shell that differ from one system to another: the bridge's random token and
// the requests to end (SIGINT and SIGTERM on POSIX systems, Ctrl+C and the console's closing on
// Windows). web_system_posix.cpp, web_system_windows.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorvane {

// 32 bytes from the system's generator as 64 hex digits; empty when the generator fails.
[[nodiscard]] std::string randomToken();

// Until a stop request, calls `end` (once) on a thread of its own when the user or the system asks
// the program to end. Called before the server's threads start.
[[nodiscard]] std::jthread watchEndRequests(std::function<void()> end);

// The variable's value, removed from the environment (the programs this one starts inherit it no
// more); none when it is not set. Called before any thread starts.
[[nodiscard]] std::optional<std::string> takeEnvironmentVariable(const char* name);

}  // namespace quorvane
