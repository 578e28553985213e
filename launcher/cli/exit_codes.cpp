/*
 * Turns a failure's code into the number the process ends with, and prints the list of those
 * numbers. exitFor looks at the "space:" prefix first, then at kOwnClasses for the launcher's own
 * codes, then at kServiceClasses, and falls back to Exit::unreachable. kOwnClasses is read by
 * position, so its order is part of its meaning, and a compile-time check holds it to kPageCodes.
 * exitTable reads only kRows, which plays no part in exitFor.
 */
#include "cli/exit_codes.h"

#include <algorithm>
#include <utility>

#include "base/page_code.h"

namespace quorvane::cli {

namespace {

// The class of every code the launcher raises, in the order of its table.
constexpr std::pair<PageCode, Exit> kOwnClasses[] = {
    {PageCode::server, Exit::unreachable},
    {PageCode::offline, Exit::unreachable},
    {PageCode::login, Exit::signedOut},
    {PageCode::unsigned_, Exit::verify},
    {PageCode::disk, Exit::disk},
    {PageCode::corrupt, Exit::verify},
    {PageCode::bad_path, Exit::verify},
    {PageCode::space, Exit::disk},
    {PageCode::not_found, Exit::notFound},
    {PageCode::not_installed, Exit::notFound},
    {PageCode::installed, Exit::disk},
    {PageCode::running, Exit::busy},
    {PageCode::busy, Exit::busy},
    {PageCode::launch, Exit::cannotPlay},
    {PageCode::launcher_old, Exit::cannotPlay},
    {PageCode::server_down, Exit::cannotPlay},
    {PageCode::not_ready, Exit::cannotPlay},
    {PageCode::folder, Exit::disk},
    {PageCode::bad_setting, Exit::usage},
    {PageCode::not_empty, Exit::disk},
};
// Compares the two tables row by row, so a code added, dropped or moved in one of them alone stops
// the build. Otherwise exitFor could index a shifted row and answer with another code's status.
constexpr bool classForEveryCode() {
  // Lengths first: the loop is bounded by kOwnClasses alone but indexes both tables.
  if (std::size(kOwnClasses) != std::size(kPageCodes)) return false;
  for (size_t i = 0; i < std::size(kOwnClasses); ++i) {
    if (kOwnClasses[i].first != kPageCodes[i].value) return false;
  }
  return true;
}
static_assert(classForEveryCode(), "every page code needs its exit status");

// The codes only the service sends.
constexpr std::pair<std::string_view, Exit> kServiceClasses[] = {
    {"credentials", Exit::refused},
    {"too_many", Exit::refused},
    {"banned", Exit::refused},
    {"not_owned", Exit::notFound},
};

struct StatusRow {
  Exit status;
  std::string_view spanish;
  std::string_view english;
};

// Printed from top to bottom as written. The build does not compare these rows with Exit, so a new
// status needs its row added by hand to show in the help.
constexpr StatusRow kRows[] = {
    {Exit::ok, "hecho", "done"},
    {Exit::declined, "respondiste que no: no se ha hecho nada", "you answered no: nothing was done"},
    {Exit::usage, "orden mal escrita", "wrong command line"},
    {Exit::signedOut, "sin sesión iniciada, o la sesión caducó", "not signed in, or the session expired"},
    {Exit::refused, "inicio de sesión rechazado (correo o contraseña, demasiados intentos, cuenta suspendida)",
     "sign-in refused (email or password, too many attempts, suspended account)"},
    {Exit::unreachable, "sin conexión con Quorvane, o fallo del servidor",
     "no connection with Quorvane, or a server failure"},
    {Exit::notFound, "ningún juego con ese id, juego no disponible, no está en la cuenta o no instalado",
     "no game with that id, game not available, not in the account, or not installed"},
    {Exit::busy, "el juego está ocupado (otra tarea, el launcher o el juego abierto)",
     "the game is busy (another task, the launcher, or the game is running)"},
    {Exit::disk, "disco: no se puede escribir, falta espacio, o --dir con el juego ya instalado",
     "disk: cannot write, not enough space, or --dir while the game is installed"},
    {Exit::verify, "archivo dañado o versión sin firma válida", "damaged file or release without a valid signature"},
    {Exit::cannotPlay, "no se puede jugar ahora (servidor apagado, el juego no abrió, launcher antiguo)",
     "cannot play now (server down, the game did not start, launcher too old)"},
    {Exit::unstored, "ni el servicio de secretos ni el llavero del núcleo guardaron la sesión: no queda iniciada",
     "neither the Secret Service nor the kernel keyring kept the session: it is not signed in"},
    {Exit::interrupted, "interrumpido con Ctrl-C: la tarea queda en pausa y sigue en la próxima",
     "interrupted with Ctrl-C: the task pauses and resumes next time"},
};

}  // namespace

Exit exitFor(std::string_view code) {
  // "space:N" carries the bytes missing after its class.
  if (code.starts_with(std::string(textOf(PageCode::space)) + ":")) return Exit::disk;
  // The enumerator's number is the row's index, so no search is needed. A code recognised here
  // never reaches the service table; "not_owned", if not the launcher's own, goes on to the search
  // below and gives notFound.
  if (const std::optional<PageCode> own = pageCodeOf(code)) return kOwnClasses[static_cast<size_t>(*own)].second;
  auto known = std::ranges::find(kServiceClasses, code, &std::pair<std::string_view, Exit>::first);
  return known != std::end(kServiceClasses) ? known->second : Exit::unreachable;
}

std::string exitTable(Language language) {
  std::string table;
  for (const StatusRow& row : kRows) {
    std::string number = std::to_string(static_cast<int>(row.status));
    // Right-aligns the number in four columns: "0" gets three spaces of padding, "130" gets one.
    // The subtraction is unsigned, so a number longer than four characters would wrap to a huge
    // count.
    table +=
        "  " + std::string(4 - number.size(), ' ') + number + "  " + say(row.spanish, row.english, language) + "\n";
  }
  return table;
}

}  // namespace quorvane::cli
