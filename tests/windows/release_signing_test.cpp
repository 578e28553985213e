// The release tool's keys and signatures in the Windows build (libgcrypt): the same key files as
// the Linux build's OpenSSL writes and reads, signatures the launcher's check accepts, and release
// folders whose names leave ASCII.
#include "release_signing.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/utf8_path.h"
#include "records/signature.h"
#include "support/build_paths.h"
#include "support/ed25519_signer.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

const fs::path kDevKey = testing::sourceDir() + "/devservice/keys/development.key";

TEST(ReleaseKeys, ReadsTheKeyFilesOpenSslWrites) {
  // development.key was written by OpenSSL on Linux; development.pub is its public half.
  auto hex = publicKeyHex(kDevKey);
  ASSERT_TRUE(hex) << hex.error().message();
  EXPECT_EQ(*hex, readFile(testing::sourceDir() + "/devservice/keys/development.pub").substr(0, 64));
}

TEST(ReleaseKeys, AFreshKeySignsWhatTheLauncherAcceptsAndIsNeverOverwritten) {
  testing::TempDir tmp;
  const fs::path keyFile = tmp.path() / pathFromUtf8("clave ñ.pem");
  std::string publicHex;
  ASSERT_TRUE(generateKey(keyFile, publicHex));
  ASSERT_EQ(publicHex.size(), 64u);
  EXPECT_EQ(publicKeyHex(keyFile), publicHex);
  // The PEM text holds the seed as the Linux tool writes it, so either tool reads the other's.
  const std::string pem = readFile(keyFile);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_EQ(toHex(testing::ed25519PublicKey(testing::ed25519SeedFromPem(pem))), publicHex);

  std::string again;
  auto refused = generateKey(keyFile, again);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("will not overwrite"), std::string::npos);
  EXPECT_EQ(readFile(keyFile), pem);

  Manifest m;
  m.GameID = "juego";
  m.Platform = kPlatform;
  m.Version = "1.0";
  m.Notes = "Canción ñ";
  ASSERT_TRUE(signManifest(m, keyFile));
  EXPECT_TRUE(checkSignedWith(m, "juego", {publicHex}));
  EXPECT_FALSE(checkSignedWith(m, "juego", {*publicKeyHex(kDevKey)}));
}

TEST(ReleaseKeys, SignsAsRfc8032Says) {
  // RFC 8032, section 7.1, TEST 2, in a key file: Ed25519 signatures are deterministic.
  const std::string seed = *decodeHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string der = *decodeHex("302e020100300506032b657004220420") + seed;
  testing::TempDir tmp;
  writeFile(tmp / "rfc.pem", "-----BEGIN PRIVATE KEY-----\n" + encodeBase64(der) + "\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(publicKeyHex(tmp / "rfc.pem"), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The signature test shows the signer below gives RFC 8032's signatures; the tool's agrees.
  Manifest m;
  m.GameID = "juego";
  m.Platform = kPlatform;
  ASSERT_TRUE(signManifest(m, tmp / "rfc.pem"));
  EXPECT_EQ(m.Signature, encodeBase64(testing::ed25519Sign(seed, signedText(m))));
}

TEST(ReleaseKeys, RefusesWhatIsNotAnEd25519PrivateKey) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"no PEM", "hola", "not a PEM private key"},
      {"a public key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
       "not a PEM private key"},
      {"broken Base64", "-----BEGIN PRIVATE KEY-----\nMC4C*AAw\n-----END PRIVATE KEY-----\n", "not a PEM private key"},
      // An X25519 key: PKCS#8 of the right length with another algorithm (1.3.101.110).
      {"another algorithm",
       "-----BEGIN PRIVATE KEY-----\n" +
           encodeBase64(*decodeHex("302e020100300506032b656e04220420") + std::string(32, '\x01')) +
           "\n-----END PRIVATE KEY-----\n",
       "not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(tmp / "k.pem", c.text);
    auto hex = publicKeyHex(tmp / "k.pem");
    ASSERT_FALSE(hex);
    EXPECT_NE(hex.error().message().find(c.message), std::string::npos) << hex.error().message();
    Manifest m;
    EXPECT_FALSE(signManifest(m, tmp / "k.pem"));
    EXPECT_TRUE(m.Signature.empty());
  }
  EXPECT_FALSE(publicKeyHex(tmp / "missing.pem"));
}

TEST(ReleaseManifest, ListsAFolderWhoseNamesLeaveAscii) {
  testing::TempDir tmp;
  const fs::path game = tmp.path() / pathFromUtf8("Juegos ñ");
  writeFile(game / pathFromUtf8("ñandú/日本.pak"), "datos");
  writeFile(game / "Juego.EXE", "MZ");
  auto m = buildManifest(game, {"juego", "1.0", "Juego.EXE", "", "https://cdn.example/r/"});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Path, "Juego.EXE");
  EXPECT_EQ(m->Files[0].Mode, 0755u) << "a program, by the launcher's own rule";
  EXPECT_EQ(m->Files[1].Path, "ñandú/日本.pak");
  EXPECT_EQ(m->Files[1].Mode, 0644u);
  EXPECT_EQ(m->Files[1].SHA256, sha256Hex("datos"));
  EXPECT_EQ(m->Files[1].URL, "https://cdn.example/r/" + sha256Hex("datos"));
  EXPECT_EQ(m->Size, 7);
}

}  // namespace
}  // namespace quorvane
