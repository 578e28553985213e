// The native window's word to the player outside it: a GNotification of the running application.
//
// GApplication sends it through the notification portal inside a sandbox (Flatpak, Snap), through
// GNOME Shell's org.gtk.Notifications where that answers on the session bus, and through
// org.freedesktop.Notifications elsewhere. Each carries the application's id
// (com.quorvane.Launcher), which names the desktop entry the package installs: the desktops show
// the launcher's name and mark beside it and keep its notifications under it.
#pragma once

#include "app/shell.h"

namespace quorvane {

// Sends `notice` as the process's application, replacing one still shown with the same tag;
// nothing while no application is registered on the session bus. Main thread only.
void sendDesktopNotice(const Notice& notice);

// The application action a click on the notice activates: the window comes to the front.
inline constexpr const char* kShowAction = "show";

}  // namespace quorvane
