// The download settings: what the page and the command line may set, how the settings file keeps
// them, and what a program sees of another program's change.
#include "app/download_settings.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "platform/platform.h"
#include "support/captured_stderr.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr int64_t kMB = 1'000'000;

class DownloadSettingsTest : public ::testing::Test {
 protected:
  DownloadSettingsTest() { env_.set("APPDATA", (home_ / "roaming").string()); }

  [[nodiscard]] fs::path settingsPath() const { return home_ / "roaming" / kConfigFolderName / kSettingsFile; }

  App& makeApp() {
    // Nothing here asks the service: an address where nothing answers is enough.
    app_ = std::make_unique<App>(std::make_shared<Server>("http://127.0.0.1:9"), loadSettings(), credentials_);
    return *app_;
  }

  TempDir home_;
  testing::ScopedEnv env_;
  MemoryCredentialStore credentials_;
  std::unique_ptr<App> app_;
};

Json answerOf(const Bridge& bridge, const std::string& body) {
  return bridge.call(body).body;
}

// What the player asks for, what is kept, and how the file says it: the new members come after
// "games" and only while set, so a player who never sets them keeps the file as it was.
TEST_F(DownloadSettingsTest, AcceptedSettingsAreStoredAsTheFileSaysThem) {
  struct Case {
    const char* name;
    DownloadSettings wanted;
    DownloadSettings stored;
    const char* file;
  } cases[] = {
      {"nothing set", {0, "continue", 0}, {0, "continue", 0}, "{}"},
      {"no choice at all reads as continue", {0, "", 0}, {0, "continue", 0}, "{}"},
      {"a limit", {20 * kMB, "continue", 0}, {20 * kMB, "continue", 0}, "{\n  \"download_limit\": 20000000\n}"},
      {"the slowest and the fastest limits",
       {kSlowestLimit, "limit", kFastestLimit},
       {kSlowestLimit, "limit", kFastestLimit},
       "{\n  \"download_limit\": 10000,\n  \"while_playing\": \"limit\",\n  \"playing_limit\": 10000000000\n}"},
      {"pause while playing", {0, "pause", 0}, {0, "pause", 0}, "{\n  \"while_playing\": \"pause\"\n}"},
      {"a lower limit kept while another choice holds",
       {5 * kMB, "continue", 1 * kMB},
       {5 * kMB, "continue", 1 * kMB},
       "{\n  \"download_limit\": 5000000,\n  \"playing_limit\": 1000000\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settingsPath().parent_path());
    App& app = makeApp();
    auto stored = app.SetDownloadSettings(c.wanted);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(toJson(*stored), toJson(c.stored));
    EXPECT_EQ(toJson(app.GetDownloadSettings()), toJson(c.stored));
    EXPECT_EQ(testing::readFile(settingsPath()), c.file);
  }
}

// A refused change is "bad_setting" and leaves both the settings and their file as they were.
TEST_F(DownloadSettingsTest, RefusesRatesOutOfRangeAndUnknownChoices) {
  const DownloadSettings before{3 * kMB, "pause", 0};
  struct Case {
    const char* name;
    DownloadSettings wanted;
  } cases[] = {
      {"a negative limit", {-1, "continue", 0}},
      {"a limit below the slowest", {kSlowestLimit - 1, "continue", 0}},
      {"a limit above the fastest", {kFastestLimit + 1, "continue", 0}},
      {"a negative lower limit", {0, "limit", -kMB}},
      {"a lower limit above the fastest", {0, "limit", kFastestLimit + 1}},
      {"a lower limit below the slowest, even with another choice", {0, "continue", 1}},
      {"the lower limit chosen without its rate", {0, "limit", 0}},
      {"an unknown choice", {0, "faster", 0}},
      {"a choice in another case", {0, "Pause", 0}},
  };
  App& app = makeApp();
  ASSERT_TRUE(app.SetDownloadSettings(before));
  const std::string file = testing::readFile(settingsPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = app.SetDownloadSettings(c.wanted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(App::errorCode(refused.error()), "bad_setting");
    EXPECT_EQ(toJson(app.GetDownloadSettings()), toJson(before));
    EXPECT_EQ(testing::readFile(settingsPath()), file);
  }
}

// The command line exits right after it sets them: a write that fails must say so.
TEST_F(DownloadSettingsTest, AFailedWriteIsTheAnswer) {
  // A file where the configuration folder belongs: no save can succeed.
  testing::writeFile(home_ / "roaming" / kConfigFolderName, "");
  App& app = makeApp();
  testing::CapturedStderr err;
  auto stored = app.SetDownloadSettings({20 * kMB, "continue", 0});
  ASSERT_FALSE(stored);
  EXPECT_EQ(App::errorCode(stored.error()), "disk");
  EXPECT_NE(err.text().find("guardar ajustes: "), std::string::npos);
}

// The page reaches them through the bridge with the pinned member names.
TEST_F(DownloadSettingsTest, ThePageSetsAndReadsThemThroughTheBridge) {
  App& app = makeApp();
  Bridge bridge;
  app.bind(bridge);
  EXPECT_EQ(answerOf(bridge, R"({"method":"GetDownloadSettings"})"),
            Json::parse(R"({"result":{"limit":0,"whilePlaying":"continue","playingLimit":0}})"));
  EXPECT_EQ(
      answerOf(
          bridge,
          R"({"method":"SetDownloadSettings","args":[{"limit":8000000,"whilePlaying":"limit","playingLimit":2000000}]})"),
      Json::parse(R"({"result":{"limit":8000000,"whilePlaying":"limit","playingLimit":2000000}})"));
  EXPECT_EQ(answerOf(bridge, R"({"method":"SetDownloadSettings","args":[{"limit":-5}]})"),
            Json::parse(R"({"error":"bad_setting"})"));
  EXPECT_EQ(answerOf(bridge, R"({"method":"GetDownloadSettings"})"),
            Json::parse(R"({"result":{"limit":8000000,"whilePlaying":"limit","playingLimit":2000000}})"));
}

// What another program (the command line) writes is what the window answers next, and the
// window's own change of other settings keeps it.
TEST_F(DownloadSettingsTest, AChangeByAnotherProgramIsSeenAndKept) {
  App& app = makeApp();
  ASSERT_TRUE(app.SetDownloadSettings({1 * kMB, "continue", 0}));
  Settings other = loadSettings();
  other.DownloadLimit = 7 * kMB;
  other.WhilePlaying = "pause";
  ASSERT_TRUE(saveSettings(other));
  EXPECT_EQ(toJson(app.GetDownloadSettings()), toJson(DownloadSettings{7 * kMB, "pause", 0}));
  app.Logout();  // writes the settings again
  EXPECT_EQ(toJson(downloadSettingsOf(loadSettings())), toJson(DownloadSettings{7 * kMB, "pause", 0}));
}

// The file is the player's to edit and a newer launcher's to write: a choice of no known word
// reads as "continue", says so once in the log, and stays in the file for whoever knows it.
TEST_F(DownloadSettingsTest, AChoiceOfNoKnownWordReadsAsContinueAndStays) {
  struct Case {
    const char* name;
    const char* file;
    DownloadSettings read;
  } cases[] = {
      {"absent", R"({"email":"a@b"})", {0, "continue", 0}},
      {"known", R"({"download_limit":5000000,"while_playing":"pause"})", {5 * kMB, "pause", 0}},
      {"unknown", R"({"while_playing":"slower","playing_limit":3000000})", {0, "continue", 3 * kMB}},
      {"of the wrong type, and the members after it still read",
       R"({"while_playing":5,"playing_limit":3000000})",
       {0, "continue", 3 * kMB}},
      {"a rate of the wrong type",
       R"({"download_limit":"20M","while_playing":"limit","playing_limit":1000000})",
       {0, "limit", kMB}},
  };
  testing::CapturedStderr err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(settingsPath(), c.file);
    EXPECT_EQ(toJson(downloadSettingsOf(loadSettings())), toJson(c.read));
  }

  testing::writeFile(settingsPath(), R"({"email":"a@b","while_playing":"slower"})");
  App& app = makeApp();
  EXPECT_EQ(app.GetDownloadSettings().WhilePlaying, "continue");
  // The window writes its settings for reasons of its own (a sign-out here): the word goes back.
  app.Logout();
  EXPECT_EQ(loadSettings().WhilePlaying, "slower");
  EXPECT_EQ(app.GetDownloadSettings().WhilePlaying, "continue");
  const std::string log = err.text();
  EXPECT_NE(log.find("while_playing"), std::string::npos) << log;
  EXPECT_EQ(log.find("while_playing"), log.rfind("while_playing")) << log;
}

}  // namespace
}  // namespace quorvane
