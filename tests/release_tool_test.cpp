// The real quorvane-release program: the manifest it builds and signs from a folder, the
// verification that agrees with the launcher's check, and its answers to bad input.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "base/json.h"
#include "net/server.h"
#include "records/chunk_index.h"
#include "records/signature.h"
#include "support/build_paths.h"
#include "support/file_stat.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::runProcess;
using testing::writeFile;

const std::string kTool = testing::binDir() + "/quorvane-release";
const std::string kDevKey = testing::sourceDir() + "/devservice/keys/development.key";

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xf];
  }
  return out;
}

// A release folder with subfolders, an executable, a symbolic link, two files with the same
// content, an empty file, an empty folder (which lists nothing) and a file larger than one read.
class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = dir_ / "game";
    writeFile(game_ / "bin/game.exe", "MZ the game program");
    fs::permissions(game_ / "bin/game.exe", fs::perms(0755));
    writeFile(game_ / "data/a.pak", "same bytes");
    writeFile(game_ / "data/copy/b.pak", "same bytes");
    writeFile(game_ / "readme.txt", "");
    big_.resize((5 << 19) + 3);  // 2.5 MiB and 3 bytes: two whole reads and a partial one
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 % 251);
    writeFile(game_ / "data/big.bin", big_);
    fs::create_directories(game_ / "saves");
    fs::create_symlink("bin/game.exe", game_ / "start");

    keyFile_ = (dir_ / "release.key").string();
    auto made = tool({"keygen", keyFile_});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    publicHex_ = made.out.substr(0, 64);
  }

  static testing::ProcessResult tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kTool);
    auto result = runProcess(args, input);
    EXPECT_FALSE(result.timedOut) << "quorvane-release did not end within the limit";
    return result;
  }

  std::vector<std::string> buildArgs(const std::string& key) const {
    return {"build",
            "--private-key",
            key,
            "--game",
            "demo",
            "--version",
            "1.4.0",
            "--launch",
            "bin/game.exe",
            "--base-url",
            "https://cdn.example/r/",
            "--notes",
            "Mejoras\n\tvarias",
            game_.string()};
  }

  // Builds with --out and returns the manifest file's text.
  std::string buildFile(const std::string& key) {
    auto args = buildArgs(key);
    const std::string out = (dir_ / "manifest.json").string();
    args.insert(args.end() - 1, {"--out", out});
    auto result = tool(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    return readFile(out);
  }

  int verify(const std::string& manifestText, const std::vector<std::string>& keys, const std::string& game = "demo") {
    const std::string file = (dir_ / "verify.json").string();
    writeFile(file, manifestText);
    std::vector<std::string> args = {"verify", "--game", game};
    for (const auto& k : keys) args.insert(args.end(), {"--key", k});
    args.push_back(file);
    auto result = tool(args);
    EXPECT_GE(result.exitCode, 0) << "killed: " << result.err;
    return result.exitCode;
  }

  testing::TempDir dir_;
  fs::path game_;
  std::string big_;
  std::string keyFile_;
  std::string publicHex_;
};

TEST_F(ReleaseTool, KeygenWritesAPrivateKeyForItsOwnerOnlyAndNeverOverwritesIt) {
  ASSERT_EQ(publicHex_.size(), 64u);
  EXPECT_TRUE(decodeHex(publicHex_).has_value());
  EXPECT_EQ(modeOf(keyFile_), 0600u);
  const std::string key = readFile(keyFile_);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  auto pub = tool({"pubkey", keyFile_});
  EXPECT_EQ(pub.exitCode, 0);
  EXPECT_EQ(pub.out, publicHex_ + "\n");

  auto again = tool({"keygen", keyFile_});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
  EXPECT_EQ(readFile(keyFile_), key);
}

TEST_F(ReleaseTool, BuildListsEveryFileAndSignsTheManifest) {
  const std::string text = buildFile(keyFile_);
  Manifest m;
  ASSERT_TRUE(decodeJson(text, m)) << text;

  EXPECT_EQ(m.GameID, "demo");
  EXPECT_EQ(m.Platform, "windows");
  EXPECT_EQ(m.Version, "1.4.0");
  EXPECT_EQ(m.Launch, "bin/game.exe");
  EXPECT_EQ(m.Notes, "Mejoras\n\tvarias");
  const std::string same = sha256Hex("same bytes");
  const std::string url = "https://cdn.example/r/";
  const std::vector<File> want = {
      {"bin/game.exe", 19, sha256Hex("MZ the game program"), 0755, "", url + sha256Hex("MZ the game program")},
      {"data/a.pak", 10, same, 0644, "", url + same},
      {"data/big.bin", static_cast<int64_t>(big_.size()), sha256Hex(big_), 0644, "", url + sha256Hex(big_)},
      {"data/copy/b.pak", 10, same, 0644, "", url + same},
      {"readme.txt", 0, sha256Hex(""), 0644, "", url + sha256Hex("")},
      {"start", 0, "", 0, "bin/game.exe", ""},
  };
  ASSERT_EQ(m.Files.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Path);
    EXPECT_EQ(m.Files[i], want[i]);
  }
  EXPECT_EQ(m.Size, static_cast<int64_t>(19 + 10 + big_.size() + 10));

  // The launcher's own check, the tool's verify (from a file and from standard input) agree.
  EXPECT_TRUE(checkSignedWith(m, "demo", {publicHex_}));
  EXPECT_EQ(verify(text, {publicHex_}), 0);
  EXPECT_EQ(tool({"verify", "--game", "demo", "--key", publicHex_}, text).exitCode, 0);
  EXPECT_EQ(tool({"verify", "--game", "demo", "--key", publicHex_, "-"}, text).exitCode, 0);

  // Without --out the same manifest goes to standard output (Ed25519 signatures are deterministic).
  auto toStdout = tool(buildArgs(keyFile_));
  EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, text);
}

TEST_F(ReleaseTool, NotesFromAFileKeepEveryCharacterThatTheSignatureEscapes) {
  const std::string notes = "Línea 1\\n no es un salto\r\n\tsangría\n";
  writeFile(dir_ / "notes.txt", notes);
  auto args = buildArgs(keyFile_);
  auto at = std::find(args.begin(), args.end(), "--notes");
  *at = "--notes-file";
  *(at + 1) = (dir_ / "notes.txt").string();
  auto result = tool(args);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Manifest m;
  ASSERT_TRUE(decodeJson(result.out, m));
  EXPECT_EQ(m.Notes, notes);
  EXPECT_TRUE(checkSignedWith(m, "demo", {publicHex_}));
}

TEST_F(ReleaseTool, VerifyRefusesAnyChangeToACoveredFieldAndAgreesWithTheLauncher) {
  const std::string text = buildFile(keyFile_);
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"a file's url", [](Json& j) { j["files"][1]["url"] = "https://mirror.example/other"; }, true},
      {"the total size", [](Json& j) { j["size"] = 1; }, true},
      {"member names in capitals",
       [](Json& j) {
         j = Json{{"GAME", j["game"]},          {"Platform", j["platform"]}, {"Version", j["version"]},
                  {"LAUNCH", j["launch"]},      {"notes", j["notes"]},       {"Files", j["files"]},
                  {"Signature", j["signature"]}};
       },
       true},
      {"game", [](Json& j) { j["game"] = "demo2"; }, false},
      {"platform", [](Json& j) { j["platform"] = "Windows"; }, false},
      {"version", [](Json& j) { j["version"] = "1.4.1"; }, false},
      {"launch", [](Json& j) { j["launch"] = "start"; }, false},
      {"notes", [](Json& j) { j["notes"] = "Mejoras\n\tvariaS"; }, false},
      {"a path", [](Json& j) { j["files"][0]["path"] = "bin/Game.exe"; }, false},
      {"a size", [](Json& j) { j["files"][0]["size"] = 20; }, false},
      {"a digest", [](Json& j) { j["files"][1]["sha256"] = j["files"][0]["sha256"]; }, false},
      {"a mode", [](Json& j) { j["files"][0]["mode"] = 0644; }, false},
      {"a link target", [](Json& j) { j["files"][5]["link"] = "data/a.pak"; }, false},
      {"the order of two files", [](Json& j) { std::swap(j["files"][1], j["files"][3]); }, false},
      {"a file dropped", [](Json& j) { j["files"].erase(2); }, false},
      {"the signature", [](Json& j) { j["signature"] = std::string(86, 'A') + "=="; }, false},
      {"no signature", [](Json& j) { j.erase("signature"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = *parsed;
    c.change(j);
    Manifest m;
    ASSERT_TRUE(fromJson(j, m));
    EXPECT_EQ(checkSignedWith(m, "demo", {publicHex_}).has_value(), c.accepted);
    EXPECT_EQ(verify(dumpJson(j), {publicHex_}), c.accepted ? 0 : 1);
  }
  // The right manifest for another game, or checked against another key.
  EXPECT_EQ(verify(text, {publicHex_}, "other"), 1);
  EXPECT_EQ(verify(text, {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}), 1);
  EXPECT_EQ(verify(text, {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", publicHex_}), 0);
}

TEST_F(ReleaseTool, VerifyWithoutKeyTrustsTheBuildsReleaseKeys) {
  auto pub = tool({"pubkey", kDevKey});
  ASSERT_EQ(pub.exitCode, 0) << pub.err;
  const auto keys = releaseKeys();
  if (std::find(keys.begin(), keys.end(), pub.out.substr(0, 64)) == keys.end()) {
    GTEST_SKIP() << "this build trusts other release keys";
  }
  EXPECT_EQ(verify(buildFile(kDevKey), {}), 0);
  EXPECT_EQ(verify(buildFile(keyFile_), {}), 1);
}

TEST_F(ReleaseTool, BadInputGetsOneMessageAndChangesNothing) {
  const std::string out = (dir_ / "out.json").string();
  writeFile(out, "previous manifest");
  writeFile(dir_ / "garbage.key", "not a key\n");
  writeFile(dir_ / "badname" / "ok.txt", "x");
  writeFile(dir_ / "badname" / "caf\xe9.txt", "latin-1 name");
  writeFile(dir_ / "badlink" / "ok.txt", "x");
  fs::create_symlink("caf\xe9", dir_ / "badlink" / "link");
  writeFile(dir_ / "notjson.json", "{\"game\": ");
  writeFile(dir_ / "notes-bad.txt", "caf\xe9");

  // A build that would succeed, with one option's value replaced, or added when it is not there.
  const std::vector<std::string> good = {"build",
                                         "--private-key",
                                         keyFile_,
                                         "--game",
                                         "demo",
                                         "--version",
                                         "1.0",
                                         "--launch",
                                         "bin/game.exe",
                                         "--base-url",
                                         "https://cdn.example",
                                         "--out",
                                         out,
                                         game_.string()};
  auto buildWith = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> args = good;
    if (option == "FOLDER")
      args.back() = value;
    else if (auto it = std::find(args.begin(), args.end(), option); it != args.end())
      *(it + 1) = value;
    else
      args.insert(args.end() - 1, {option, value});
    return args;
  };
  auto buildWithout = [&](const std::string& option) {
    std::vector<std::string> args = good;
    auto it = std::find(args.begin(), args.end(), option);
    args.erase(it, it + 2);
    return args;
  };
  auto withChunks = [&](const std::string& minSize) {
    std::vector<std::string> args = buildWith("--chunks-dir", (dir_ / "indexes").string());
    args.insert(args.end() - 1, {"--chunks-min-size", minSize});
    return args;
  };
  std::vector<std::string> twice = good;
  twice.insert(twice.end() - 1, {"--game", "demo"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no command", {}},
      {"unknown command", {"sign"}},
      {"keygen into a missing folder", {"keygen", (dir_ / "none/k.pem").string()}},
      {"keygen without a file", {"keygen"}},
      {"pubkey of a missing key", {"pubkey", (dir_ / "none.key").string()}},
      {"missing private key", buildWith("--private-key", (dir_ / "none.key").string())},
      {"private key that is not a key", buildWith("--private-key", (dir_ / "garbage.key").string())},
      {"public key given as private key",
       buildWith("--private-key", testing::sourceDir() + "/devservice/keys/development.pub")},
      {"missing folder", buildWith("FOLDER", (dir_ / "none").string())},
      {"a file as folder", buildWith("FOLDER", (game_ / "readme.txt").string())},
      {"a file name that is not UTF-8", buildWith("FOLDER", (dir_ / "badname").string())},
      {"a link target that is not UTF-8", buildWith("FOLDER", (dir_ / "badlink").string())},
      {"notes that are not UTF-8", buildWith("--notes", "caf\xe9")},
      {"notes file that is not UTF-8", buildWith("--notes-file", (dir_ / "notes-bad.txt").string())},
      {"missing notes file", buildWith("--notes-file", (dir_ / "none.txt").string())},
      {"upper-case game id", buildWith("--game", "Demo")},
      {"empty game id", buildWith("--game", "")},
      {"game id of 41 characters", buildWith("--game", std::string(41, 'a'))},
      {"game id with a slash", buildWith("--game", "../demo")},
      {"game id with an underscore", buildWith("--game", "my_game")},
      {"missing version", buildWithout("--version")},
      {"missing base address", buildWithout("--base-url")},
      {"base address without scheme", buildWith("--base-url", "cdn.example")},
      {"unknown option", buildWith("--platform", "linux")},
      {"option twice", twice},
      {"no folder", std::vector<std::string>(good.begin(), good.end() - 1)},
      {"chunk threshold without a folder", buildWith("--chunks-min-size", "10")},
      {"chunk threshold that is not a number", withChunks("10k")},
      {"chunk threshold of zero", withChunks("0")},
      {"empty chunk folder", buildWith("--chunks-dir", "")},
      {"verify without game", {"verify", "--key", publicHex_, out}},
      {"verify with a bad game id", {"verify", "--game", "Demo", "--key", publicHex_, out}},
      {"verify with a short key", {"verify", "--game", "demo", "--key", publicHex_.substr(2), out}},
      {"verify with a key that is not hex", {"verify", "--game", "demo", "--key", std::string(64, 'g'), out}},
      {"verify of a missing file", {"verify", "--game", "demo", (dir_ / "none.json").string()}},
      {"verify of a file that is not JSON", {"verify", "--game", "demo", (dir_ / "notjson.json").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = tool(c.args);
    EXPECT_GT(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    // One line, not the whole usage text.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(readFile(out), "previous manifest");
  }
  EXPECT_FALSE(fs::exists(dir_ / "indexes"));
}

// Indexes beside the contents: one per distinct content of at least the threshold, named after
// its digest, each reading back as the chunks of its file; the entries name them and nothing
// else changes, the signature included, so verify is as it was.
TEST_F(ReleaseTool, BuildWritesAChunkIndexOfEachLargeContentBesideTheContents) {
  writeFile(game_ / "data/big-copy.bin", big_);
  std::string small(1 << 20, 'x');
  writeFile(game_ / "data/one-mib.bin", small);
  small.pop_back();
  writeFile(game_ / "data/just-under.bin", small);
  const std::string plain = buildFile(keyFile_);

  const fs::path indexes = dir_ / "cdn/chunks";
  auto args = buildArgs(keyFile_);
  args.insert(args.end() - 1, {"--chunks-dir", indexes.string()});
  auto result = tool(args);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Manifest withIndexes, without;
  ASSERT_TRUE(decodeJson(result.out, withIndexes));
  ASSERT_TRUE(decodeJson(plain, without));

  const std::string url = "https://cdn.example/r/";
  std::set<std::string> named;
  ASSERT_EQ(withIndexes.Files.size(), without.Files.size());
  for (size_t i = 0; i < without.Files.size(); ++i) {
    File f = withIndexes.Files[i];
    SCOPED_TRACE(f.Path);
    EXPECT_FALSE(without.Files[i].Chunks.has_value());
    const bool large = f.Link.empty() && f.Size >= (1 << 20);
    ASSERT_EQ(f.Chunks.has_value(), large);
    if (large) {
      EXPECT_EQ(*f.Chunks, url + f.SHA256 + ".chunks");
      named.insert(f.SHA256 + ".chunks");
      auto index = chunks::decode(readFile(indexes / (f.SHA256 + ".chunks")), f.Size);
      ASSERT_TRUE(index) << index.error().message();
      auto again = chunks::chunkFile(game_ / f.Path, chunks::kReleaseRule);
      ASSERT_TRUE(again);
      EXPECT_EQ(*index, *again);
    }
    f.Chunks.reset();
    EXPECT_EQ(f, without.Files[i]);
  }
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(indexes)) written.insert(entry.path().filename().string());
  EXPECT_EQ(written, named);
  EXPECT_EQ(written.size(), 2u);  // big.bin and its copy share one
  EXPECT_EQ(withIndexes.Signature, without.Signature);
  EXPECT_EQ(verify(result.out, {publicHex_}), 0);
  // The index is a hint outside the signature: another address changes nothing the check sees.
  withIndexes.Files[1].Chunks = "https://elsewhere.example/x";
  EXPECT_EQ(verify(encodeJson(withIndexes, 2), {publicHex_}), 0);

  // A threshold of its own: every content of at least 11 bytes.
  args.insert(args.end() - 1, {"--chunks-min-size", "11"});
  result = tool(args);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Manifest lowered;
  ASSERT_TRUE(decodeJson(result.out, lowered));
  for (const File& f : lowered.Files) EXPECT_EQ(f.Chunks.has_value(), f.Link.empty() && f.Size >= 11) << f.Path;
}

TEST(ReleaseToolHelp, DocumentsEveryCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{kTool, "--help"}, {kTool, "build", "--help"}, {kTool, "help"}}) {
    auto result = runProcess(args);
    EXPECT_EQ(result.exitCode, 0);
    for (const char* word : {"keygen", "build", "verify", "--private-key", "--base-url", "--key", "--out",
                             "--chunks-dir", "--chunks-min-size", "SHA256.chunks"}) {
      EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
  }
}

}  // namespace
}  // namespace quorvane
