// Release signatures: the canonical text, the acceptance rules of a manifest, and the Ed25519
// verification itself against the RFC 8032 vectors and the Wycheproof suite.
#include "records/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "support/build_paths.h"
#include "support/ed25519_signer.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::ed25519PublicKey;
using testing::ed25519Sign;

// EXPECT rather than ASSERT, which works only in functions that return void. A bad text fails the
// test here and yields an empty string, so the caller runs on.
std::string unhex(std::string_view text) {
  auto bytes = decodeHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or("");
}

// Signs as the service does: pure Ed25519 over the text, standard Base64 with padding.
std::string signBase64(std::string_view seed, std::string_view text) {
  return encodeBase64(ed25519Sign(seed, text));
}

// Well-formed Base64 of the given number of bytes, so a case turns on the decoded length alone. 63
// bytes give 84 characters without padding, 64 give 88 ending in "==", and 65 give 88 ending in a
// single "=".
std::string base64OfBytes(size_t count) {
  return encodeBase64(std::string(count, '\x5a'));
}

// RFC 8032, section 7.1.
struct RfcVector {
  const char* name;
  // The 32-byte seed in hex, which the signer takes as it is.
  const char* secret;
  const char* publicKey;
  std::string message;  // hex
  const char* signature;
};

// The order matters: the CheckSigned tests sign with the first entry's key and use the second
// entry's as a key that did not sign. A new vector belongs at the end.
const RfcVector kRfcVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
     "eb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
     "dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
     "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
     "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
     "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
     "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
     "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
     "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
     "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
     "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
     "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
     "c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30"
     "a6ac00a9704a188a03"},
};

// Each vector is first checked whole and then with one part altered at a time, so a verifier that
// ignored the message, the key or the signature would fail here.
TEST(VerifyEd25519, AcceptsTheRfc8032VectorsAndNothingAltered) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    std::string key = unhex(v.publicKey), message = unhex(v.message), sig = unhex(v.signature);
    // The secret belongs to the key: the vectors below also serve as signing keys.
    EXPECT_EQ(toHex(ed25519PublicKey(unhex(v.secret))), v.publicKey);
    // The signer signs as RFC 8032 says, so what it signs in the tests below is what the
    // service would send.
    EXPECT_EQ(toHex(ed25519Sign(unhex(v.secret), message)), v.signature);
    EXPECT_TRUE(verifyEd25519(key, message, sig));

    // Appending works for TEST 1 too, whose message is empty and has no byte to flip.
    std::string otherMessage = message + "x";
    std::string otherSig = sig;
    // One bit in the first half of the 64 bytes, so the length stays right and only the content is
    // wrong.
    otherSig[10] ^= 0x01;
    std::string otherKey = key;
    // The altered key may be another point or no valid point at all; either way the answer has to
    // be a plain false.
    otherKey[5] ^= 0x01;
    EXPECT_FALSE(verifyEd25519(key, otherMessage, sig));
    EXPECT_FALSE(verifyEd25519(key, message, otherSig));
    EXPECT_FALSE(verifyEd25519(otherKey, message, sig));
    // 63 of 64 signature bytes, then 31 of 32 key bytes. Ed25519 works on fixed sizes, so a short
    // input has to be refused by its length before anything reads past its end.
    EXPECT_FALSE(verifyEd25519(key, message, sig.substr(0, 63)));
    EXPECT_FALSE(verifyEd25519(key.substr(0, 31), message, sig));
  }
}

// Runs the suite's file group by group, each group with one public key for all its cases. Invalid
// cases must be refused as surely as valid ones are accepted.
TEST(VerifyEd25519, DecidesEveryWycheproofCaseAsTheSuiteSays) {
  std::ifstream in(testing::testDataDir() + "/wycheproof/ed25519_test.json");
  ASSERT_TRUE(in) << "Wycheproof suite missing";
  auto suite = nlohmann::json::parse(in);
  int seen = 0;
  for (const auto& group : suite.at("testGroups")) {
    std::string key = unhex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& test : group.at("tests")) {
      ++seen;
      const std::string result = test.at("result").get<std::string>();
      // A third kind of result stops the test instead of passing as "invalid", which the
      // comparison below would otherwise make of it.
      ASSERT_TRUE(result == "valid" || result == "invalid") << "tcId " << test.at("tcId");
      bool accepted =
          verifyEd25519(key, unhex(test.at("msg").get<std::string>()), unhex(test.at("sig").get<std::string>()));
      EXPECT_EQ(accepted, result == "valid")
          << "tcId " << test.at("tcId") << ": " << test.at("comment").get<std::string>();
    }
  }
  // Without this count a suite with empty groups would pass, because the loops would compare
  // nothing.
  EXPECT_EQ(seen, suite.at("numberOfTests").get<int>());
}

// The notes hold a real line feed, so the escaping shows in the signed text, and the file has an
// address, which that text must not contain.
Manifest sampleManifest() {
  Manifest m;
  m.GameID = "g";
  m.Platform = "windows";
  m.Version = "1.0";
  m.Launch = "g.exe";
  m.Notes = "A\nB";
  // The mode is given in decimal: 493 is 7*64 + 5*8 + 5, that is 0755, and the signed text has to
  // show it as "755".
  m.Files = {{"g.exe", 10, "h", 493, "", "https://cdn.example/h"}};
  return m;
}

// The text is a fixed first line, one line for the game, one for the notes and one for each file,
// with tabs between the fields. Each line ends in a line feed, the last one included. An empty
// link still leaves its tab, as in "755" followed by a tab and the line end.
TEST(SignedText, IsTheCanonicalLinesOfTheManifest) {
  EXPECT_EQ(signedText(sampleManifest()),
            "quorvane-release-v1\n"
            "g\twindows\t1.0\tg.exe\n"
            "A\\nB\n"
            "g.exe\t10\th\t755\t\n");

  // With no files the text ends after the notes line, which makes it the common beginning that the
  // next check cuts off.
  Manifest empty = sampleManifest();
  empty.Files.clear();
  EXPECT_EQ(signedText(empty), "quorvane-release-v1\ng\twindows\t1.0\tg.exe\nA\\nB\n");

  Manifest numbers = sampleManifest();
  // Sizes are written in decimal with their sign. Modes are in octal without a leading zero, so
  // 04755 gives "4755" and 0 gives "0".
  numbers.Files = {{"zero", 0, "", 0, "", ""}, {"neg", -12, "", 04755, "", ""}, {"l", 7, "", 0777, "a/b", ""}};
  EXPECT_EQ(signedText(numbers).substr(signedText(empty).size()),
            "zero\t0\t\t0\t\n"
            "neg\t-12\t\t4755\t\n"
            "l\t7\t\t777\ta/b\n");
}

// The same text goes into the version, the notes, a path and a link, so one comparison covers the
// game line, the notes line and two places of a file line.
TEST(SignedText, EscapesBackslashTabAndLineFeedInEveryField) {
  struct Case {
    const char* field;
    const char* written;
  };
  // Just three characters change. A carriage return and text outside ASCII pass through byte for
  // byte, and a backslash already in the text is doubled: backslash, "n" becomes two backslashes
  // and "n".
  const Case cases[] = {
      {"a\\b", "a\\\\b"},       {"a\tb", "a\\tb"},      {"a\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb"},     {"a\rb", "a\rb"},       {"\\\\", "\\\\\\\\"},
      {"\n\t\\", "\\n\\t\\\\"}, {"ñandú ✓", "ñandú ✓"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Manifest m = sampleManifest();
    m.Version = c.field;
    m.Notes = c.field;
    m.Files[0].Path = c.field;
    m.Files[0].Link = c.field;
    const std::string w = c.written;
    EXPECT_EQ(signedText(m),
              "quorvane-release-v1\ng\twindows\t" + w + "\tg.exe\n" + w + "\n" + w + "\t10\th\t755\t" + w + "\n");
  }
  // A backslash followed by "n" must not sign the same text as a real line feed.
  Manifest literal = sampleManifest(), real = sampleManifest();
  // These notes are four characters, A, backslash, n and B. Escaped they carry two backslashes,
  // while the real line feed gives one.
  literal.Notes = "A\\nB";
  EXPECT_NE(signedText(literal), signedText(real));
}

// A manifest signed with the RFC's TEST 1 key; the fixture's key list trusts that key only.
class CheckSigned : public ::testing::Test {
 protected:
  // The three entries are a file with content, an empty file and a link, so the tests can change
  // each kind. Signing comes last, because the signature covers the values as they stand at that
  // moment.
  void SetUp() override {
    key_ = unhex(kRfcVectors[0].secret);
    manifest_ = sampleManifest();
    manifest_.Files = {{"bin/game.exe", 1048576, std::string(64, 'a'), 0755, "", "https://cdn.example/a"},
                       {"data/pack.bin", 0, std::string(64, 'b'), 0644, "", "https://cdn.example/b"},
                       {"game", 0, "", 0, "bin/game.exe", ""}};
    sign(manifest_);
  }
  // The signature is not part of the text it signs, so a manifest can be signed again after a
  // change without clearing the old one.
  void sign(Manifest& m) { m.Signature = signBase64(key_, signedText(m)); }
  Status check(const Manifest& m, const std::string& game = "g") { return checkSignedWith(m, game, keys_); }

  std::string key_;  // the secret seed
  Manifest manifest_;
  // Public keys in hex, the form checkSignedWith takes; the tests of the key list pass their own
  // instead.
  std::vector<std::string> keys_{kRfcVectors[0].publicKey};
};

// File addresses and the total size are outside the signed text, so they may change after signing,
// even the address of a link entry.
TEST_F(CheckSigned, AcceptsTheSignedManifestWhateverItsAddressesAndTotal) {
  EXPECT_TRUE(check(manifest_));
  Manifest moved = manifest_;
  moved.Files[0].URL = "https://elsewhere.example/x?token=1";
  moved.Files[2].URL = "https://elsewhere.example/link";
  moved.Size = 999;
  EXPECT_TRUE(check(moved));
}

// Each case changes the signed manifest and leaves the signature as it was.
TEST_F(CheckSigned, RefusesAnyChangeToACoveredField) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
  };
  const Case cases[] = {
      {"game", [](Manifest& m) { m.GameID = "h"; }},
      {"platform with a capital", [](Manifest& m) { m.Platform = "Windows"; }},
      {"version", [](Manifest& m) { m.Version = "1.1"; }},
      {"launch", [](Manifest& m) { m.Launch = "bin/game.exe"; }},
      {"one character of the notes", [](Manifest& m) { m.Notes[0] = 'a'; }},
      {"notes with a literal \\n for the line feed", [](Manifest& m) { m.Notes = "A\\nB"; }},
      {"a path", [](Manifest& m) { m.Files[1].Path = "data/pack.bin2"; }},
      {"a size", [](Manifest& m) { m.Files[1].Size = 1; }},
      {"a digest", [](Manifest& m) { m.Files[0].SHA256[63] = 'b'; }},
      {"a mode", [](Manifest& m) { m.Files[0].Mode = 0644; }},
      {"a link target", [](Manifest& m) { m.Files[2].Link = "/etc/passwd"; }},
      {"a file turned into a link", [](Manifest& m) { m.Files[1].Link = "x"; }},
      {"the order of the files", [](Manifest& m) { std::swap(m.Files[0], m.Files[1]); }},
      {"a file removed", [](Manifest& m) { m.Files.pop_back(); }},
      {"a file added", [](Manifest& m) { m.Files.push_back(m.Files[0]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = manifest_;
    c.change(m);
    // The game asked for is the manifest's own, so the case that changes GameID is not refused
    // merely because the two names differ: its signature has to fail.
    auto result = check(m, m.GameID);
    // The lines below read the error, which exists only when the check has failed, so the test
    // must stop here otherwise.
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), ErrorKind::unsigned_));
    EXPECT_EQ(result.error().message(), "unsigned");
  }
}

TEST_F(CheckSigned, RefusesAValidSignatureForAnotherGameOrPlatform) {
  // The name must match exactly: "G" is not "g", and an empty name does not stand for every game.
  EXPECT_FALSE(check(manifest_, "a"));
  EXPECT_FALSE(check(manifest_, "G"));
  EXPECT_FALSE(check(manifest_, ""));
  // Signed as it is, so only the platform rule can refuse it.
  for (const char* platform : {"Windows", "linux", "windows ", ""}) {
    SCOPED_TRACE(platform);
    Manifest m = manifest_;
    m.Platform = platform;
    // Signing again after the change keeps the signature right for the altered text.
    sign(m);
    EXPECT_FALSE(check(m));
  }
}

TEST_F(CheckSigned, RefusesASignatureThatIsNotStandardBase64Of64Bytes) {
  const std::string good = manifest_.Signature;
  // 64 bytes are 21 groups of three and one byte over: 84 characters, then two more and "==", 88
  // in all. The cases below cut and replace at positions that rely on this.
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(good.substr(86), "==");
  // Some cases break the Base64 form, some decode to a wrong length, and the last two decode to 64
  // bytes that are not the signature. The last one picks "B" where the character is already "A",
  // so it surely differs from the good one.
  const std::string cases[] = {
      "",
      good.substr(0, 86),                           // padding left out
      good.substr(0, 40) + "\n" + good.substr(40),  // whitespace inside
      good + " ",
      good.substr(0, 10) + "-" + good.substr(11),  // URL-safe alphabet
      good.substr(0, 10) + "_" + good.substr(11),
      good.substr(0, 40) + "=" + good.substr(41),  // padding in the middle
      good.substr(0, 86) + "=A",
      base64OfBytes(63),
      base64OfBytes(65),
      base64OfBytes(64),  // right size, wrong bytes
      good.substr(0, 20) + (good[20] == 'A' ? "B" : "A") + good.substr(21),
  };
  for (const std::string& signature : cases) {
    SCOPED_TRACE(signature);
    Manifest m = manifest_;
    m.Signature = signature;
    EXPECT_FALSE(check(m));
  }
}

// A key that cannot be decoded to 32 bytes is passed over, and a usable key that does not match
// does not end the search either.
TEST_F(CheckSigned, TriesEveryUsableKeyInOrderAndSkipsTheRest) {
  const std::string ours = kRfcVectors[0].publicKey;
  const std::string other = kRfcVectors[1].publicKey;
  std::string upper = ours;
  // Only the letters change, so this is the same key written differently.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool accepted;
  };
  // The unusable entries are an empty one, one with letters that are not hex, one of 62 digits (31
  // bytes), one of 66 (33 bytes) and one of 63, an odd number. A usable key that did not sign
  // follows them, and the right one comes last.
  const Case cases[] = {
      {"no keys", {}, false},
      {"another key only", {other}, false},
      {"after another key", {other, ours}, true},
      {"after unusable entries",
       {"", "zz" + ours.substr(2), ours.substr(0, 62), ours + "00", ours.substr(1), other, ours},
       true},
      {"upper-case hex", {upper}, true},
      {"only unusable entries", {ours.substr(0, 62), "not hex"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkSignedWith(manifest_, "g", c.keys).has_value(), c.accepted);
  }
}

// Uses the key list built into the program, through checkSigned, where the fixture above passes a
// list of its own.
TEST(CheckSignedBuildKeys, ADevelopmentBuildTrustsTheDevelopmentKey) {
  const std::string devPublic = testing::readFile(testing::sourceDir() + "/devservice/keys/development.pub");
  ASSERT_GE(devPublic.size(), 64u);
  const std::vector<std::string> keys = releaseKeys();
  // The key is 64 hex digits at the start of the file, and whatever follows them is cut off. A
  // build with other keys is skipped, since nothing below could hold for it.
  if (std::find(keys.begin(), keys.end(), devPublic.substr(0, 64)) == keys.end()) {
    GTEST_SKIP() << "this build trusts other release keys";
  }
  const std::string key =
      testing::ed25519SeedFromPem(testing::readFile(testing::sourceDir() + "/devservice/keys/development.key"));
  ASSERT_EQ(key.size(), 32u);
  // The two key files must be a pair, or the signature made below would be refused for a reason
  // that has nothing to do with the build.
  EXPECT_EQ(toHex(ed25519PublicKey(key)), devPublic.substr(0, 64));

  Manifest m = sampleManifest();
  m.Signature = signBase64(key, signedText(m));
  EXPECT_TRUE(checkSigned(m, "g"));
  // The signature is still good; it is the game asked for that differs.
  EXPECT_FALSE(checkSigned(m, "h"));
  // Signed by a key the build does not trust.
  m.Signature = signBase64(unhex(kRfcVectors[0].secret), signedText(m));
  // The signature is correct for this text, so the refusal comes from its key.
  EXPECT_FALSE(checkSigned(m, "g"));
}

}  // namespace
}  // namespace quorvane
