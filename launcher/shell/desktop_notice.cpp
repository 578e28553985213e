#include "shell/desktop_notice.h"

#include <gio/gio.h>

#include <string>

#include "platform/glib_owners.h"
#include "shell/gtk_shell.h"

namespace quorvane {

void sendDesktopNotice(const Notice& notice) {
  GApplication* application = g_application_get_default();
  // GApplication refuses (with a critical warning) to send for an application not on the bus.
  if (application == nullptr || !g_application_get_is_registered(application)) return;
  glib::Ref<GNotification> sent(g_notification_new(notice.title.c_str()));
  g_notification_set_body(sent.get(), notice.body.c_str());
  // The mark as the package installs it in the icon theme, named after the application.
  glib::Ref<GIcon> icon(g_themed_icon_new(kApplicationId));
  g_notification_set_icon(sent.get(), icon.get());
  const std::string action = std::string("app.") + kShowAction;
  g_notification_set_default_action(sent.get(), action.c_str());
  g_application_send_notification(application, notice.tag.empty() ? nullptr : notice.tag.c_str(), sent.get());
}

}  // namespace quorvane
