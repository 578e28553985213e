// Times one move of an installed game with the launcher's own move, for bench/move.
//
//   move_bench --game ID --from DIR --to DIR
//
// The move's journal goes to the configuration folder the environment names (APPDATA); the
// switch of the settings is left out, as the reference has none. Prints
// "seconds=S bytes=B mbps=M" on success.
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/move.h"

using namespace quorvane;

int main(int argc, char** argv) {
  std::string game, from, to;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--game") game = value;
    if (key == "--from") from = value;
    if (key == "--to") to = value;
  }
  if (game.empty() || from.empty() || to.empty()) {
    std::fprintf(stderr, "uso: move_bench --game ID --from DIR --to DIR\n");
    return 2;
  }
  Task task(game);
  const auto start = std::chrono::steady_clock::now();
  auto moved = moveGame(Context::background(), task, game, from, to, [] { return Status{}; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!moved) {
    std::fprintf(stderr, "mover: %s\n", moved.error().message().c_str());
    return 1;
  }
  const auto bytes = static_cast<double>(task.done.load());
  std::printf("seconds=%.3f bytes=%.0f mbps=%.1f\n", seconds, bytes, bytes / 1e6 / seconds);
  return 0;
}
