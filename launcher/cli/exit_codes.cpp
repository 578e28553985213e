#include "cli/exit_codes.h"

#include <algorithm>
#include <utility>

namespace quorvane::cli {

namespace {

constexpr std::pair<std::string_view, Exit> kClasses[] = {
    {"login", Exit::signedOut},
    {"credentials", Exit::refused},
    {"too_many", Exit::refused},
    {"banned", Exit::refused},
    {"offline", Exit::unreachable},
    {"server", Exit::unreachable},
    {"not_found", Exit::notFound},
    {"not_owned", Exit::notFound},
    {"not_installed", Exit::notFound},
    {"busy", Exit::busy},
    {"running", Exit::busy},
    {"disk", Exit::disk},
    {"installed", Exit::disk},
    {"corrupt", Exit::verify},
    {"unsigned", Exit::verify},
    {"bad_path", Exit::verify},
    {"server_down", Exit::cannotPlay},
    {"launch", Exit::cannotPlay},
    {"launcher_old", Exit::cannotPlay},
    {"not_ready", Exit::cannotPlay},
};

struct Row {
  Exit status;
  std::string_view spanish;
  std::string_view english;
};

constexpr Row kRows[] = {
    {Exit::ok, "hecho", "done"},
    {Exit::usage, "orden mal escrita", "wrong command line"},
    {Exit::signedOut, "sin sesión iniciada, o la sesión caducó", "not signed in, or the session expired"},
    {Exit::refused, "inicio de sesión rechazado (correo o contraseña, demasiados intentos, cuenta suspendida)",
     "sign-in refused (email or password, too many attempts, suspended account)"},
    {Exit::unreachable, "sin conexión con Quorvane, o fallo del servidor",
     "no connection with Quorvane, or a server failure"},
    {Exit::notFound, "juego no disponible, no está en la cuenta o no instalado",
     "game not available, not in the account, or not installed"},
    {Exit::busy, "el juego está ocupado (otra tarea, el launcher o el juego abierto)",
     "the game is busy (another task, the launcher, or the game is running)"},
    {Exit::disk, "disco: no se puede escribir, falta espacio, o --dir con el juego ya instalado",
     "disk: cannot write, not enough space, or --dir while the game is installed"},
    {Exit::verify, "archivo dañado o versión sin firma válida", "damaged file or release without a valid signature"},
    {Exit::cannotPlay, "no se puede jugar ahora (servidor apagado, el juego no abrió, launcher antiguo)",
     "cannot play now (server down, the game did not start, launcher too old)"},
    {Exit::interrupted, "interrumpido con Ctrl-C: la tarea queda en pausa y sigue en la próxima",
     "interrupted with Ctrl-C: the task pauses and resumes next time"},
};

}  // namespace

Exit exitFor(std::string_view code) {
  // "space:N" carries the bytes missing after its class.
  if (code.starts_with("space:")) return Exit::disk;
  auto known = std::ranges::find(kClasses, code, &std::pair<std::string_view, Exit>::first);
  return known != std::end(kClasses) ? known->second : Exit::unreachable;
}

std::string exitTable(Language language) {
  std::string table;
  for (const Row& row : kRows) {
    std::string number = std::to_string(static_cast<int>(row.status));
    table +=
        "  " + std::string(4 - number.size(), ' ') + number + "  " + say(row.spanish, row.english, language) + "\n";
  }
  return table;
}

}  // namespace quorvane::cli
