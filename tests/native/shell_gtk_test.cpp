// The native window in-process, under Xvfb and a private D-Bus session (see CMakeLists.txt):
// the window's settings, bound methods held back until the start-up hook has returned, the close
// guard's question and the folder dialog, answered the way a player's click would, and the
// desktop notifications, received by a stand-in notification service on that session bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/task_notice.h"
#include "shell/gtk_shell.h"
#include "shell/page_files.h"
#include "shell/start_environment.h"

// Last: Xlib defines macros (Status, None, True) that our own headers would meet otherwise.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Runs `f` on the GTK main thread and answers its result; fails the test after 10 s.
template <class F>
auto onMain(F f) -> decltype(f()) {
  using R = decltype(f());
  struct Job {
    F f;
    std::promise<R> done;
  } job{std::move(f), {}};
  auto answer = job.done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if constexpr (std::is_void_v<R>) {
          j->f();
          j->done.set_value();
        } else {
          j->done.set_value(j->f());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  if (answer.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the GTK main loop did not run the job within 10 s";
    std::abort();  // `job` is still referenced by the main loop
  }
  return answer.get();
}

// The visible top-level window of the given type, on the main thread; null when none.
GtkWindow* visibleWindow(GType type) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WINDOW(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// Waits until a dialog of `type` shows; null after 10 s.
GtkWindow* waitForDialog(GType type) {
  for (int i = 0; i < 200; ++i) {
    if (GtkWindow* w = onMain([type] { return visibleWindow(type); })) return w;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// What `expression` (a string-valued JavaScript expression) gives in the window's page; empty when
// it throws or no window shows, and a failure after 10 s.
std::string inPage(const std::string& expression) {
  using Answer = std::promise<std::string>;
  auto* answer = new Answer;
  auto result = answer->get_future();
  onMain([&expression, answer] {
    GtkWindow* window = visibleWindow(GTK_TYPE_APPLICATION_WINDOW);
    if (window == nullptr) {
      answer->set_value("");
      delete answer;
      return;
    }
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), expression.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Answer> done(static_cast<Answer*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          std::string text;
          if (value != nullptr) {
            char* raw = jsc_value_to_string(value);
            text = raw;
            g_free(raw);
            g_object_unref(value);
          }
          done->set_value(text);
        },
        answer);
  });
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the page did not answer within 10 s";
    std::abort();  // the answer is still referenced by the main loop
  }
  return result.get();
}

// Where the window's top-left corner is on the screen.
std::pair<int, int> windowOrigin() {
  return onMain([] {
    int x = -1, y = -1;
    if (GtkWindow* window = visibleWindow(GTK_TYPE_APPLICATION_WINDOW)) {
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    }
    return std::pair{x, y};
  });
}

// The X server's pointer, moved and pressed as a player's hand would (XTest), on a display
// connection of its own.
class Pointer {
 public:
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  [[nodiscard]] bool usable() const {
    int event, error, major, minor;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }

  // Presses the primary button at (x, y), drags by (dx, dy) in steps and releases it. The pauses
  // let the press reach the page and the page's answer reach the shell before the pointer moves.
  void drag(int x, int y, int dx, int dy) {
    moveTo(x, y);
    std::this_thread::sleep_for(100ms);
    button(true);
    std::this_thread::sleep_for(500ms);
    for (int step = 1; step <= 8; ++step) {
      moveTo(x + dx * step / 8, y + dy * step / 8);
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    button(false);
    std::this_thread::sleep_for(200ms);
  }

 private:
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XFlush(display_);
  }

  Display* display_;
};

struct Question {
  std::string title;
  std::vector<std::string> buttons;
  std::string defaultButton;
};

Question describeQuestion(GtkWindow* dialog) {
  return onMain([dialog] {
    Question q;
    q.title = gtk_window_get_title(dialog);
    for (int i = 0;; ++i) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
      if (button == nullptr) break;
      q.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
      if (gtk_widget_has_default(button)) q.defaultButton = q.buttons.back();
    }
    return q;
  });
}

// How far a window icon is from the page's own mark drawn by librsvg at the icon's size.
struct IconDifference {
  int size = 0;
  double meanDifference = 0;  // per channel, on the 0-255 scale
  int pixelsOff = 0;          // pixels with a channel off by more than 64
};

IconDifference compareWithPageMark(GdkPixbuf* icon) {
  IconDifference d;
  d.size = gdk_pixbuf_get_width(icon);
  if (gdk_pixbuf_get_height(icon) != d.size || gdk_pixbuf_get_n_channels(icon) != 4) return {0, 255, d.size * d.size};
  const PageFile* svg = findPageFile("/img/icon.svg");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (svg == nullptr || loader == nullptr) return {0, 255, d.size * d.size};
  gdk_pixbuf_loader_set_size(loader, d.size, d.size);
  bool read =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->bytes.data()), svg->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* mark = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (mark == nullptr || gdk_pixbuf_get_n_channels(mark) != 4 || gdk_pixbuf_get_width(mark) != d.size) {
    g_object_unref(loader);
    return {0, 255, d.size * d.size};
  }
  double total = 0;
  for (int y = 0; y < d.size; ++y) {
    const guchar* a = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon);
    const guchar* b = gdk_pixbuf_get_pixels(mark) + y * gdk_pixbuf_get_rowstride(mark);
    for (int x = 0; x < d.size; ++x) {
      int worst = 0;
      for (int c = 0; c < 4; ++c) {
        int diff = std::abs(int(a[4 * x + c]) - int(b[4 * x + c]));
        total += diff;
        worst = std::max(worst, diff);
      }
      if (worst > 64) ++d.pixelsOff;
    }
  }
  d.meanDifference = total / (4.0 * d.size * d.size);
  g_object_unref(loader);
  return d;
}

// The desktop's notification service as the freedesktop.org specification describes it, standing
// in on the test's session bus: a connection and a thread of its own, so that it answers whatever
// the window's main thread is doing, and a record of every notification it was asked to show.
class StandInNotifications {
 public:
  struct Shown {
    std::string app, icon, summary, body, desktopEntry;
  };

  StandInNotifications() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return state_ != State::starting; });
  }
  ~StandInNotifications() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StandInNotifications(const StandInNotifications&) = delete;
  StandInNotifications& operator=(const StandInNotifications&) = delete;

  // Whether it holds org.freedesktop.Notifications on the bus.
  [[nodiscard]] bool serving() {
    std::lock_guard lock(mu_);
    return state_ == State::serving;
  }
  // The notifications shown so far once there are `n`; what there is after 10 s.
  [[nodiscard]] std::vector<Shown> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return shown_.size() >= n; });
    return shown_;
  }

 private:
  enum class State { starting, serving, failed };

  static constexpr const char* kInterface = R"(<node>
    <interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/>
      </method>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    </interface>
  </node>)";

  void setState(State state) {
    {
      std::lock_guard lock(mu_);
      state_ = state;
    }
    changed_.notify_all();
  }

  void serve() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = address == nullptr
                                      ? nullptr
                                      : g_dbus_connection_new_for_address_sync(
                                            address,
                                            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                            nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
            GDBusMethodInvocation* call,
            gpointer self) { static_cast<StandInNotifications*>(self)->answer(method, args, call); },
        nullptr,
        nullptr,
        {}};
    guint object = 0, name = 0;
    if (connection != nullptr && node != nullptr) {
      object = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 owner = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &owner);
        g_variant_unref(reply);
      }
      name = owner == 1 /* PRIMARY_OWNER */ ? 1 : 0;
    }
    if (error != nullptr) {
      ADD_FAILURE() << "stand-in notification service: " << error->message;
      g_error_free(error);
    }
    setState(object != 0 && name != 0 ? State::serving : State::failed);
    g_main_loop_run(loop_);
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  void answer(const gchar* method, GVariant* args, GDBusMethodInvocation* call) {
    std::string_view name(method);
    if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      Shown shown{app, icon, summary, body, {}};
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktopEntry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      guint32 id;
      {
        std::lock_guard lock(mu_);
        shown_.push_back(std::move(shown));
        id = static_cast<guint32>(shown_.size());
      }
      changed_.notify_all();
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "stand-in", "quorvane", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::vector<Shown> shown_;
};

// Gives the keyboard focus to the launcher's window, as a click on it would, or takes it away from
// every window (the player in another program); waits until GTK sees the window so.
// (Xvfb has no window manager to ask, and GTK's own present gives the focus with the time of the
// last input event, which an earlier change of focus outdates.)
[[nodiscard]] bool focusWindow(bool focused) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window target = None;
  if (focused) {
    target = onMain([] {
      GtkWindow* window = visibleWindow(GTK_TYPE_APPLICATION_WINDOW);
      return window != nullptr ? gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))) : None;
    });
    if (target == None) {
      XCloseDisplay(display);
      return false;
    }
    XRaiseWindow(display, target);
  }
  XSetInputFocus(display, target, focused ? RevertToParent : RevertToNone, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  for (int i = 0; i < 100; ++i) {
    // A round trip on GTK's own connection reads every event the change gave (and any the window's
    // start left before it); each is handled before the state is looked at, so no late one can
    // turn it afterwards.
    bool settled = onMain([focused] {
      gdk_display_sync(gdk_display_get_default());
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      GtkWindow* window = visibleWindow(GTK_TYPE_APPLICATION_WINDOW);
      return window != nullptr && static_cast<bool>(gtk_window_is_active(window)) == focused;
    });
    if (settled) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The environments of this process's living children named `comm` by their ids, each as
// "\nNAME=VALUE\n...\n".
std::map<std::string, std::string> childEnvironments(const std::string& comm) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      std::ifstream commFile("/proc/" + pid + "/comm");
      std::string name;
      std::getline(commFile, name);
      if (name != comm) continue;
      std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      std::ranges::replace(text, '\0', '\n');
      found[pid] = "\n" + text;
    }
  }
  return found;
}

// A shell whose test runs on a thread of its own while the test's main thread runs the window.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/native)";
  }

  // Runs the window with `options`; `drive` gets the shell once the start-up hook has returned.
  // Answers the exit status of run().
  int runWith(ShellOptions options, const std::function<void(GtkShell&)>& drive) {
    std::promise<void> started;
    auto startedFuture = started.get_future();
    auto userStartup = options.hooks.startup;
    options.hooks.startup = [&started, userStartup](const Ctx& ctx) {
      if (userStartup) userStartup(ctx);
      started.set_value();
    };
    GtkShell shell(std::move(options));
    std::thread driver([&] {
      if (startedFuture.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the start-up hook did not run within 30 s";
        return;
      }
      drive(shell);
    });
    char name[] = "shell_gtk_test";
    char* argv[] = {name, nullptr};
    auto status = shell.run(1, argv);
    driver.join();
    EXPECT_TRUE(status) << (status ? "" : status.error().message());
    return status ? *status : -1;
  }
};

TEST_F(GtkShellTest, TheWindowHasItsSettingsAndBoundMethodsWaitForTheStartupHook) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };
  std::promise<void> called;
  Bridge bridge;
  bridge.add("Start", [&](const Json&) -> Result<Json> {
    note("Start");
    called.set_value();
    return Json::parse(
        R"({"account":null,"email":"","offline":false,"platform":"windows","version":"dev","server":""})");
  });
  ShellOptions options;
  options.bridge = &bridge;
  // The page asks for Start as soon as it loads; the hook holds it back for a while.
  options.hooks.startup = [&](const Ctx&) {
    std::this_thread::sleep_for(1500ms);
    note("startup returned");
  };

  int status = runWith(options, [&](GtkShell& shell) {
    EXPECT_EQ(called.get_future().wait_for(30s), std::future_status::ready) << "the page never called Start";
    struct Seen {
      std::string title;
      int width = 0, height = 0;
      gboolean dark = FALSE;
      bool hasView = false;
      WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
      WebKitCacheModel cacheModel = WEBKIT_CACHE_MODEL_WEB_BROWSER;
      std::optional<IconDifference> icon;
    };
    Seen seen = onMain([] {
      Seen s;
      GtkWindow* window = visibleWindow(GTK_TYPE_APPLICATION_WINDOW);
      if (window == nullptr) return s;
      s.title = gtk_window_get_title(window);
      gtk_window_get_size(window, &s.width, &s.height);
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &s.dark, nullptr);
      if (auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)))) {
        s.hasView = true;
        s.acceleration = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
        s.cacheModel = webkit_web_context_get_cache_model(webkit_web_view_get_context(view));
      }
      if (GdkPixbuf* icon = gtk_window_get_icon(window)) s.icon = compareWithPageMark(icon);
      return s;
    });
    EXPECT_EQ(seen.title, "Quorvane");
    EXPECT_EQ(seen.width, 1180);
    EXPECT_EQ(seen.height, 720);
    EXPECT_TRUE(seen.dark);
    // The memory at rest rests on these two (bench/README.md, "Memory at rest").
    ASSERT_TRUE(seen.hasView) << "no web view in the window";
    EXPECT_EQ(seen.acceleration, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_EQ(seen.cacheModel, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The icon is drawn in code; it must stay the page's own mark (img/icon.svg, as librsvg draws
    // it): edges may differ by anti-aliasing, shapes, places and colours may not.
    ASSERT_TRUE(seen.icon) << "the window has no icon";
    EXPECT_EQ(seen.icon->size, 256);
    // Both draw through cairo and match exactly here; the star 10 units shorter gives 0.5 and 343.
    EXPECT_LT(seen.icon->meanDifference, 0.1);
    EXPECT_LT(seen.icon->pixelsOff, 32) << "pixels differing by more than a quarter of the scale";
    shell.quit();
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"startup returned", "Start"}));
}

// The variables of the window's start (start_environment.h) reach the web process, which WebKit
// starts with the page's load, and are gone before the start-up hook runs, so that nothing the
// launcher starts later inherits them; a value the player had set is theirs, before and after.
TEST_F(GtkShellTest, TheStartEnvironmentReachesTheWebProcessAndNothingStartedAfterIt) {
  struct Case {
    const char* name;
    const char* players;  // set before the start, or null
    const char* expectedInWebProcess;
  };
  const Case cases[] = {
      {"QUORVANE_TEST_START_SET", nullptr, "QUORVANE_TEST_START_SET=ours"},
      {"QUORVANE_TEST_START_KEPT", "players", "QUORVANE_TEST_START_KEPT=players"},
  };
  StartEnvironment::Variables variables;
  for (const Case& c : cases) {
    if (c.players != nullptr) setenv(c.name, c.players, 1);
    variables.emplace_back(c.name, "ours");
  }
  StartEnvironment start(variables);
  EXPECT_EQ(start.names(), std::vector<std::string>{"QUORVANE_TEST_START_SET"});

  std::vector<std::optional<std::string>> atStartup;
  ShellOptions options;
  options.hooks.startup = [&](const Ctx&) {
    for (const Case& c : cases) {
      const char* value = std::getenv(c.name);
      atStartup.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  };
  // The window's web process is the child that was not there before (an earlier test's may live on).
  const auto earlier = childEnvironments("WebKitWebProces");
  std::vector<std::string> webProcesses;
  GtkShell shell(std::move(options), std::move(start));
  std::thread driver([&] {
    for (int i = 0; i < 300 && webProcesses.empty(); ++i) {
      for (auto& [pid, environment] : childEnvironments("WebKitWebProces")) {
        if (!earlier.contains(pid)) webProcesses.push_back(std::move(environment));
      }
      if (webProcesses.empty()) std::this_thread::sleep_for(100ms);
    }
    shell.quit();
  });
  char name[] = "shell_gtk_test";
  char* argv[] = {name, nullptr};
  auto status = shell.run(1, argv);
  driver.join();
  ASSERT_TRUE(status) << status.error().message();

  ASSERT_EQ(atStartup.size(), std::size(cases));
  EXPECT_EQ(atStartup[0], std::nullopt) << "the start's own variable outlived the start";
  EXPECT_EQ(atStartup[1], std::optional<std::string>("players"));
  ASSERT_FALSE(webProcesses.empty()) << "no new web process appeared below the test within 30 s";
  for (const Case& c : cases) {
    EXPECT_TRUE(std::ranges::any_of(webProcesses, [&](const std::string& environment) {
      return environment.find(std::string("\n") + c.expectedInWebProcess + "\n") != std::string::npos;
    })) << c.expectedInWebProcess;
  }
  EXPECT_STREQ(std::getenv("QUORVANE_TEST_START_KEPT"), "players");
  unsetenv("QUORVANE_TEST_START_KEPT");
}

TEST_F(GtkShellTest, OnlyTheCloseAnswerOfTheQuestionClosesTheWindow) {
  std::atomic<int> guards{0};
  std::atomic<GtkShell*> self{nullptr};
  ShellOptions options;
  options.hooks.beforeClose = [&](const Ctx&) {
    ++guards;
    return self.load()->ask("Hay una descarga en curso", "mensaje", {"Cerrar", "Seguir descargando"}) != "Cerrar";
  };
  int status = runWith(options, [&](GtkShell& shell) {
    self.store(&shell);
    // Keep downloading, then dismiss (Escape), then close: only the last closes the window.
    for (gint response : {1, static_cast<gint>(GTK_RESPONSE_DELETE_EVENT), 0}) {
      SCOPED_TRACE(response);
      shell.quit();
      GtkWindow* dialog = waitForDialog(GTK_TYPE_MESSAGE_DIALOG);
      ASSERT_NE(dialog, nullptr) << "no question within 10 s";
      Question q = describeQuestion(dialog);
      EXPECT_EQ(q.title, "Hay una descarga en curso");
      EXPECT_EQ(q.buttons, (std::vector<std::string>{"Cerrar", "Seguir descargando"}));
      EXPECT_EQ(q.defaultButton, "Seguir descargando");
      onMain([dialog, response] { gtk_dialog_response(GTK_DIALOG(dialog), response); });
      if (response != 0) {
        // The window stays: a later close asks again.
        std::this_thread::sleep_for(200ms);
        EXPECT_NE(onMain([] { return visibleWindow(GTK_TYPE_APPLICATION_WINDOW); }), nullptr);
      }
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(guards.load(), 3);
}

TEST_F(GtkShellTest, TheFolderDialogAnswersTheChosenFolderOrNoneWhenCancelled) {
  const char* tmp = std::getenv("TMPDIR");
  std::string start = tmp != nullptr ? tmp : "/tmp";
  ShellOptions options;
  int status = runWith(options, [&](GtkShell& shell) {
    for (bool accept : {true, false}) {
      SCOPED_TRACE(accept ? "chosen" : "cancelled");
      std::optional<std::string> answer = std::string("unset");
      std::thread asker([&] { answer = shell.chooseFolder("Choose where to install Bruma", start); });
      GtkWindow* dialog = waitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
      ASSERT_NE(dialog, nullptr) << "no folder dialog within 10 s";
      EXPECT_EQ(onMain([dialog] { return std::string(gtk_window_get_title(dialog)); }),
                "Choose where to install Bruma");
      onMain([dialog, accept, start] {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
        gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      });
      asker.join();
      if (accept) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, start);
      } else {
        EXPECT_EQ(answer, std::nullopt);
      }
    }
    shell.quit();
  });
  EXPECT_EQ(status, 0);
}

// The bar of the main view and the login view's strip move the window; the controls in the bar and
// the rest of the page do not. The presses off the regions come first: had one of them moved the
// window, the window would end up elsewhere than the one drag on the region takes it.
TEST_F(GtkShellTest, DraggingThePagesDragRegionsMovesTheWindowAndNothingElseDoes) {
  Pointer pointer;
  if (!pointer.usable()) GTEST_SKIP() << "the display has no XTest";
  struct Spot {
    const char* selector;
    double across, down;  // where in the element's box, as fractions of its size
  };
  struct Case {
    const char* name;
    bool signedIn;
    const char* view;
    std::vector<Spot> still;
    Spot drag;
  };
  const Case cases[] = {
      {"main view", true, "main", {{"[data-menu=acct]", 0.5, 0.5}, {"[data-games]", 0.5, 0.8}}, {".bar", 0.5, 0.5}},
      {"login view", false, "login", {{".login h1", 0.5, 0.5}, {"#email", 0.5, 0.5}}, {".drag-strip", 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    Json session = Json::parse(R"({"account":null,"email":"","offline":false,"platform":"windows",
                                   "version":"dev","server":""})");
    if (c.signedIn) {
      session["account"] = Json::parse(R"({"name":"Demo","email":"demo@quorvane.test"})");
      session["email"] = "demo@quorvane.test";
    }
    bridge.add("Start", [session](const Json&) -> Result<Json> { return session; });
    bridge.add("Library", [](const Json&) -> Result<Json> {
      return Json::parse(R"([{"id":"bruma","name":"Bruma","status":"install"}])");
    });
    bridge.add("SelfUpdateState", [](const Json&) -> Result<Json> { return Json::object(); });
    ShellOptions options;
    options.bridge = &bridge;
    int status = runWith(options, [&](GtkShell& shell) {
      std::string shown = "document.querySelector('[data-view=" + std::string(c.view) + "]').hidden ? 'no' : 'yes'";
      bool ready = false;
      for (int i = 0; i < 100 && !ready; ++i) {
        ready = inPage(shown) == "yes";
        if (!ready) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(ready) << "the " << c.view << " view did not show within 10 s";
      // Where a spot is on the screen: the page's box of the element, from the view's corner.
      auto screenPoint = [&](const Spot& spot) {
        std::string box = inPage("(() => { const r = document.querySelector('" + std::string(spot.selector) +
                                 "').getBoundingClientRect(); return JSON.stringify([r.left, r.top, r.width, "
                                 "r.height]); })()");
        auto r = Json::parse(box.empty() ? "[0,0,0,0]" : box);
        auto [x, y] = windowOrigin();
        return std::pair{x + static_cast<int>(r[0].get<double>() + r[2].get<double>() * spot.across),
                         y + static_cast<int>(r[1].get<double>() + r[3].get<double>() * spot.down)};
      };
      auto before = windowOrigin();
      for (const auto& spot : c.still) {
        SCOPED_TRACE(spot.selector);
        auto [x, y] = screenPoint(spot);
        pointer.drag(x, y, 50, 30);
      }
      auto [x, y] = screenPoint(c.drag);
      pointer.drag(x, y, 50, 30);
      std::pair<int, int> expected{before.first + 50, before.second + 30};
      auto after = windowOrigin();
      for (int i = 0; i < 100 && after != expected; ++i) {
        std::this_thread::sleep_for(100ms);
        after = windowOrigin();
      }
      EXPECT_EQ(after, expected) << "from (" << before.first << ", " << before.second << ")";
      shell.quit();
    });
    EXPECT_EQ(status, 0);
  }
}

// The end of a task reaches the desktop's notification service as the launcher's own (its desktop
// entry named), with the title and body the application object gives it, while the player is in
// another window; while the launcher's window is the active one, nothing is sent: the next
// notification to arrive is the one sent after it.
TEST_F(GtkShellTest, TaskEndsReachTheDesktopsNotificationsOnlyWhileTheWindowIsNotActive) {
  StandInNotifications service;
  ASSERT_TRUE(service.serving()) << "the stand-in could not take org.freedesktop.Notifications";
  const Language language = Language::spanish;
  struct Case {
    const char* name;
    bool focused;
    Notice notice;
  };
  const Case cases[] = {
      {"done, another window active", false,
       taskNotice({.game = "bruma", .name = "Bruma", .kind = TaskKind::install, .failure = std::nullopt}, language)},
      {"failed, another window active", false,
       taskNotice({.game = "orilla", .name = "Orilla", .kind = TaskKind::update, .failure = "corrupt"}, language)},
      {"done, the window active", true,
       taskNotice({.game = "vigia", .name = "Vigía", .kind = TaskKind::repair, .failure = std::nullopt}, language)},
      {"failed, the window active", true,
       taskNotice({.game = "tessaly", .name = "Tessaly", .kind = TaskKind::install, .failure = "offline"}, language)},
      {"done again, another window active", false,
       taskNotice({.game = "tessaly", .name = "Tessaly", .kind = TaskKind::install, .failure = std::nullopt},
                  language)},
  };
  std::vector<Notice> expected;
  for (const Case& c : cases) {
    if (!c.focused) expected.push_back(c.notice);
  }
  ShellOptions options;
  int status = runWith(options, [&](GtkShell& shell) {
    // Whatever fails below, the window closes and the test ends.
    struct QuitAtEnd {
      GtkShell& shell;
      ~QuitAtEnd() { shell.quit(); }
    } quitAtEnd{shell};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(focusWindow(c.focused)) << "the window's focus did not change within 10 s";
      shell.notify(c.notice);
      // Handed to the bus before the focus changes again.
      onMain([] {});
    }
    auto shown = service.waitFor(expected.size());
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].title);
      EXPECT_EQ(shown[i].summary, expected[i].title);
      EXPECT_EQ(shown[i].body, expected[i].body);
      EXPECT_EQ(shown[i].app, "Quorvane");
      EXPECT_EQ(shown[i].desktopEntry, kApplicationId);
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quorvane
