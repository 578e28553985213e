// The question before the window closes while downloads run: when it is asked, in which
// language, and that only the close button closes the window.
#include <gtest/gtest.h>

#include "app/close_guard.h"
#include "net/server.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"

namespace quorvane {
namespace {

using testing::RecordingShell;

TEST(CloseGuard, WithNoRunningTaskTheWindowClosesWithoutAQuestion) {
  RecordingShell shell;
  shell.answerAsk("Keep downloading");
  EXPECT_FALSE(keepWindowOpen(shell, 0, false));
  EXPECT_TRUE(shell.dialogTitles().empty());
}

TEST(CloseGuard, OnlyTheCloseButtonOfTheLanguageShownClosesTheWindow) {
  struct Case {
    const char* name;
    bool spanish;
    std::string answer;
    bool keepOpen;
  };
  const Case cases[] = {
      {"english close", false, "Close", false},
      {"english stay", false, "Keep downloading", true},
      {"english dismissed", false, "", true},
      {"spanish close", true, "Cerrar", false},
      {"spanish stay", true, "Seguir descargando", true},
      {"spanish dismissed", true, "", true},
      // The other language's close label is not the button that was shown.
      {"spanish dialog, english label", true, "Close", true},
      {"english dialog, spanish label", false, "Cerrar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingShell shell;
    shell.answerAsk(c.answer);
    EXPECT_EQ(keepWindowOpen(shell, 2, c.spanish), c.keepOpen);
    ASSERT_EQ(shell.dialogTitles().size(), 1u);
    EXPECT_EQ(shell.dialogTitles()[0], c.spanish ? "Hay una descarga en curso" : "A download is in progress");
  }
}

TEST(ServerBase, QuorvaneServerOrTheServicesOwnAddress) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultServer},
      {"", kDefaultServer},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing::ScopedEnv env;
    env.set("QUORVANE_SERVER", c.value);
    EXPECT_EQ(serverBaseFromEnv(), c.base);
  }
}

}  // namespace
}  // namespace quorvane
