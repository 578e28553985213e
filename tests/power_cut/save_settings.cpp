// Saves the launcher's settings once, with one more game folder chosen, as the launcher does when
// the player picks a folder. The power-cut test records this program's calls.
//
//   save_settings GAME FOLDER
#include <cstdio>

#include "store/state.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: save_settings JUEGO CARPETA\n");
    return 2;
  }
  quorvane::Settings settings = quorvane::loadSettings();
  settings.Dirs[argv[1]] = argv[2];
  if (auto saved = quorvane::saveSettings(settings); !saved) {
    std::fprintf(stderr, "guardar ajustes: %s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}
