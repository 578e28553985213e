// The native window in-process, under Xvfb and a private D-Bus session (see CMakeLists.txt):
// the window's settings, bound methods held back until the start-up hook has returned, the close
// guard's question and the folder dialog, answered the way a player's click would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk_shell.h"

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
    };
    Seen seen = onMain([] {
      Seen s;
      GtkWindow* window = visibleWindow(GTK_TYPE_APPLICATION_WINDOW);
      if (window == nullptr) return s;
      s.title = gtk_window_get_title(window);
      gtk_window_get_size(window, &s.width, &s.height);
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &s.dark, nullptr);
      return s;
    });
    EXPECT_EQ(seen.title, "Quorvane");
    EXPECT_EQ(seen.width, 1180);
    EXPECT_EQ(seen.height, 720);
    EXPECT_TRUE(seen.dark);
    shell.quit();
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"startup returned", "Start"}));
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

}  // namespace
}  // namespace quorvane
