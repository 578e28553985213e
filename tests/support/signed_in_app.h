// The application object signed in as the demo account against the stand-in service, its
// catalogue loaded and its games' folders in the test's temporary folder: what the tests of
// tasks, playing, the hand-off and the self-update start from. And the question any application
// test asks of its session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/app.h"
#include "platform/platform.h"
#include "support/game_folder.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"

namespace quorvane::testing {

// Whether the application holds an account: only then does it ask the service for the game-server
// states; signed out it answers "login" without asking.
[[nodiscard]] bool holdsAccount(App& app);

// Whether the background loops run: the start-up hook starts them, its first step alone does not.
enum class Loops { off, run };

class SignedInAppTest : public ::testing::Test {
 protected:
  // The launcher's roaming and local folders in the test's temporary folder, so that no test reads
  // or writes the real ones.
  SignedInAppTest();
  // The application goes first: it joins its tasks while the service still answers them.
  void TearDown() override;

  // A new application object (the previous one ends first) with `options`, a fresh root context,
  // the settings `saved` and a folder under dir() for each of `games`, attached to the recording shell, signed in and
  // with the library loaded. A failed sign-in or load fails the test.
  void startApp(std::span<const char* const> games, Loops loops = Loops::off);

  // Where startApp puts a game's folder.
  [[nodiscard]] std::filesystem::path dir(const std::string& id) const;
  // The game's status in the library view (which needs the account signed in), or why there is
  // none, in parentheses.
  [[nodiscard]] std::string status(const std::string& id);

  DevEnv env;
  ScopedEnv env_;
  MemoryCredentialStore creds;
  // The settings the application starts with, as a program reads them from the settings file.
  Settings saved;
  RecordingShell shell;
  // An application cancels its context when it goes, so each one gets a new one.
  Ctx root = Context::background()->child();
  // Quick retries, and a stall seen in seconds, so that a fault a test injects ends the task soon.
  AppOptions options{.install = {.retryStep = std::chrono::milliseconds(10), .stallTimeout = std::chrono::seconds(5)}};
  // Last: it goes before everything it uses.
  std::unique_ptr<App> app;
};

}  // namespace quorvane::testing
