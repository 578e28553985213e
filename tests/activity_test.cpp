// What a game's activity lets a new request do, and how the record keeps each game's activity as
// tasks, games and removals start and end.
#include "app/activity.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvane {
namespace {

const char* answerName(Answer a) {
  switch (a) {
    case Answer::go:
      return "go";
    case Answer::absorbed:
      return "absorbed";
    case Answer::running:
      return "running";
    case Answer::busy:
      return "busy";
  }
  return "?";
}

TEST(ActivityRules, EachRequestAgainstWhatTheGameIsDoing) {
  struct Case {
    const char* name;
    GameActivity game;
    Answer task, play, uninstall, restart;
  };
  const GameActivity idle;
  const GameActivity paused{.paused = true};
  const GameActivity working{.task = true};
  const GameActivity running{.pid = 4242};
  const GameActivity removing{.removing = true};
  const Case cases[] = {
      {"idle", idle, Answer::go, Answer::go, Answer::go, Answer::go},
      // A pause mark holds nothing back: the next task goes on from where the paused one stopped.
      {"paused", paused, Answer::go, Answer::go, Answer::go, Answer::go},
      {"task under way", working, Answer::absorbed, Answer::busy, Answer::busy, Answer::busy},
      {"game running", running, Answer::running, Answer::busy, Answer::running, Answer::busy},
      // The restart swaps the launcher's own files, never the game's folder.
      {"files being removed", removing, Answer::busy, Answer::busy, Answer::busy, Answer::go},
      // The game started by hand while a task ran elsewhere: "running" is what the player is told.
      {"task while running", GameActivity{.task = true, .pid = 7}, Answer::running, Answer::busy, Answer::running,
       Answer::busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(answerName(answer(c.game, Request::task)), answerName(c.task));
    EXPECT_STREQ(answerName(answer(c.game, Request::play)), answerName(c.play));
    EXPECT_STREQ(answerName(answer(c.game, Request::uninstall)), answerName(c.uninstall));
    EXPECT_STREQ(answerName(answer(c.game, Request::restart)), answerName(c.restart));
  }
  // What the command line waits on: a task or a removal, not a running game.
  EXPECT_FALSE(quorvane::working(idle));
  EXPECT_FALSE(quorvane::working(paused));
  EXPECT_TRUE(quorvane::working(working));
  EXPECT_FALSE(quorvane::working(running));
  EXPECT_TRUE(quorvane::working(removing));
}

TEST(ActivityRecord, ThePauseMarkComesFromACancelAndGoesWithTheNextClaim) {
  Activity record;
  auto first = std::make_shared<Task>("tessaly");
  ASSERT_EQ(record.claimTask(first), Answer::go);
  EXPECT_EQ(record.task("tessaly"), first);
  EXPECT_EQ(record.claimTask(std::make_shared<Task>("tessaly")), Answer::absorbed);
  EXPECT_EQ(record.task("tessaly"), first) << "an absorbed request replaced the task under way";

  record.endTask(first, true);
  EXPECT_EQ(record.of("tessaly"), (GameActivity{.paused = true}));

  // A claim that another program's lock then refused: the mark it cleared stays cleared.
  auto refused = std::make_shared<Task>("tessaly");
  ASSERT_EQ(record.claimTask(refused), Answer::go);
  EXPECT_FALSE(record.of("tessaly").paused);
  record.endTask(refused, false);
  EXPECT_EQ(record.of("tessaly"), GameActivity{});

  auto again = std::make_shared<Task>("tessaly");
  ASSERT_EQ(record.claimTask(again), Answer::go);
  record.endTask(again, true);
  record.clearPause("tessaly");  // another folder chosen
  EXPECT_EQ(record.of("tessaly"), GameActivity{});

  auto last = std::make_shared<Task>("tessaly");
  ASSERT_EQ(record.claimTask(last), Answer::go);
  record.endTask(last, true);
  ASSERT_EQ(record.claimRemoval("tessaly"), Answer::go);
  EXPECT_EQ(record.of("tessaly"), (GameActivity{.removing = true}));
  record.removed("tessaly");
  EXPECT_EQ(record.of("tessaly"), GameActivity{}) << "a removed game came back paused";
}

TEST(ActivityRecord, AnEndedTaskLeavesTheTaskThatFollowedItAlone) {
  Activity record;
  auto old = std::make_shared<Task>("bruma");
  ASSERT_EQ(record.claimTask(old), Answer::go);
  record.endTask(old, false);
  auto next = std::make_shared<Task>("bruma");
  ASSERT_EQ(record.claimTask(next), Answer::go);
  record.endTask(old, true);  // a late second end of the old task
  EXPECT_EQ(record.task("bruma"), next);
  EXPECT_EQ(record.of("bruma"), (GameActivity{.task = true}));
}

TEST(ActivityRecord, EachGameKeepsItsOwnActivityAndTheRestartWaitsForAll) {
  Activity record;
  auto install = std::make_shared<Task>("tessaly");
  ASSERT_EQ(record.claimTask(install), Answer::go);
  ASSERT_EQ(record.mayPlay("bruma"), Answer::go);
  record.started("bruma", 31);
  ASSERT_EQ(record.claimRemoval("orilla"), Answer::go);

  EXPECT_EQ(record.of("tessaly"), (GameActivity{.task = true}));
  EXPECT_EQ(record.of("bruma"), (GameActivity{.pid = 31}));
  EXPECT_EQ(record.of("orilla"), (GameActivity{.removing = true}));
  EXPECT_EQ(record.tasks(), std::vector<std::shared_ptr<Task>>{install});
  EXPECT_EQ(record.taskCount(), 1u);
  EXPECT_EQ(record.runningGames(), 1u);
  EXPECT_EQ(record.mayPlay("bruma"), Answer::busy) << "a second start of a running game";
  EXPECT_EQ(record.claimTask(std::make_shared<Task>("bruma")), Answer::running);
  EXPECT_EQ(record.claimRemoval("orilla"), Answer::busy);

  EXPECT_EQ(record.restart(), Answer::busy);
  record.endTask(install, false);
  EXPECT_EQ(record.restart(), Answer::busy) << "the running game no longer held the restart back";
  record.exited("bruma");
  EXPECT_EQ(record.restart(), Answer::go) << "a removal held the restart back";
  EXPECT_EQ(record.runningGames(), 0u);
}

TEST(ActivityRecord, TheFailedPayloadNamesTheGameThenTheCode) {
  EXPECT_EQ(failedPayload("tessaly", "disk").dump(), R"({"game":"tessaly","code":"disk"})");
}

}  // namespace
}  // namespace quorvane
