// The session credential in a real Secret Service. Run through tests/keyring/run.sh, which gives
// the test a private bus and keyring; without it the tests that write are skipped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "store/state.h"

namespace quorvane {
namespace {

// Only the variable's presence counts, so setting it to an empty string also enables the tests
// that write.
bool privateKeyring() {
  return std::getenv("QUORVANE_PRIVATE_KEYRING") != nullptr;
}

// GoogleTest builds a new fixture for each test, but a stored entry outlives it in the keyring, so
// cleanup has to go through the store.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body does not run, yet GoogleTest still
    // calls TearDown, which then finds store null.
    if (!privateKeyring()) GTEST_SKIP() << "needs the private keyring of tests/keyring/run.sh";
    store = systemCredentialStore();
  }
  void TearDown() override {
    // This clears the session entry alone; a test that writes under another service or account
    // removes that itself.
    if (store) (void)store->remove(kCredentialService, kCredentialAccount);
  }
  std::string readSession() {
    auto got = store->read(kCredentialService, kCredentialAccount);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got && *got ? **got : "<none>";
  }

  std::unique_ptr<CredentialStore> store;
};

TEST_F(SecretService, KeepsTheTokenByteForByte) {
  // Order matters: every write replaces the one before, so the short texts after the longest
  // allowed one would show any bytes left over from it.
  const std::string tokens[] = {
      "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOjd9.c2ln",
      std::string("zero\0byte, quote\" apostrophe' newline\n tab\t \xff\xfe\x80 \xc3\xa9", 46),
      std::string(kMaxSecretBytes, 'k'),
      "replaced by a shorter one later",
      "short",
  };
  for (const auto& token : tokens) {
    SCOPED_TRACE(token.substr(0, 40));
    auto written = store->write(kCredentialService, kCredentialAccount, token);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(readSession(), token);
    EXPECT_EQ(loadToken(*store), token);
  }
}

TEST_F(SecretService, RefusesAnOverlongSecretAndKeepsTheStoredOne) {
  ASSERT_TRUE(store->write(kCredentialService, kCredentialAccount, "keep").has_value());
  auto refused = store->write(kCredentialService, kCredentialAccount, std::string(kMaxSecretBytes + 1, 'x'));
  ASSERT_FALSE(refused.has_value());
  // The refused size is kMaxSecretBytes + 1, so the literal 2561 ties this test to a limit of
  // 2560; changing the constant means changing this text too.
  EXPECT_NE(refused.error().message().find("2561"), std::string::npos) << refused.error().message();
  EXPECT_EQ(readSession(), "keep");
}

TEST_F(SecretService, RemovedEntryReadsAsNotFound) {
  ASSERT_TRUE(store->write(kCredentialService, kCredentialAccount, "t").has_value());
  ASSERT_TRUE(store->remove(kCredentialService, kCredentialAccount).has_value());
  auto got = store->read(kCredentialService, kCredentialAccount);
  ASSERT_TRUE(got.has_value()) << "not found is not a failure: " << got.error().message();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(loadToken(*store), "");
  EXPECT_TRUE(store->remove(kCredentialService, kCredentialAccount).has_value()) << "removing twice";
}

TEST_F(SecretService, EntriesAreKeptApartByServiceAndAccount) {
  ASSERT_TRUE(store->write(kCredentialService, kCredentialAccount, "session").has_value());
  // Each extra entry differs from the session's in one half of the key, first the account, then
  // the service, so a lookup that ignored either half would return the wrong text.
  ASSERT_TRUE(store->write(kCredentialService, "otra", "other account").has_value());
  ASSERT_TRUE(store->write("Otro servicio", kCredentialAccount, "other service").has_value());
  EXPECT_EQ(readSession(), "session");
  EXPECT_EQ(store->read(kCredentialService, "otra").value(), "other account");
  EXPECT_EQ(store->read("Otro servicio", kCredentialAccount).value(), "other service");
  ASSERT_TRUE(store->remove(kCredentialService, kCredentialAccount).has_value());
  EXPECT_EQ(store->read(kCredentialService, "otra").value(), "other account") << "remove took a neighbour";
  (void)store->remove(kCredentialService, "otra");
  (void)store->remove("Otro servicio", kCredentialAccount);
}

// Registered a second time with the bus address pointing nowhere: a store that cannot be reached
// is a failure, not "no token", and loadToken still answers empty text.
TEST(NoSecretService, ReadFailsAndTheTokenIsEmpty) {
  if (std::getenv("QUORVANE_NO_KEYRING") == nullptr) GTEST_SKIP() << "run with QUORVANE_NO_KEYRING=1";
  // Creating the store has to succeed even with no bus, since it is dereferenced unchecked; the
  // failure is expected from read and write.
  auto store = systemCredentialStore();
  auto got = store->read(kCredentialService, kCredentialAccount);
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(loadToken(*store), "");
  EXPECT_FALSE(store->write(kCredentialService, kCredentialAccount, "t").has_value());
}

}  // namespace
}  // namespace quorvane
