#include "support/game_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "store/state.h"

namespace quorvane::testing {
namespace fs = std::filesystem;

void makeSampleTemplate(const fs::path& dir) {
  DevService svc;
  if (auto started = svc.start({.dataDir = dir / "servicio"}); !started) {
    throw std::runtime_error("devservice: " + started.error().message());
  }
  Server api(svc.baseUrl());
  auto signIn = api.login(Context::background(), devservice::kDemoEmail, devservice::kDemoPassword);
  if (!signIn) throw std::runtime_error("sign-in: " + signIn.error().message());
  svc.stop();
  // Written last: a folder with its token is a whole template.
  writeFile(dir / "token", signIn->token);
}

namespace {

// Making the sample catalogue (art, signed releases, password hashes) takes seconds; every
// service of a test process starts from a copy of one template, made at the first use, with the
// demo account already signed in (sessions live in the data folder). Under ctest every process
// shares the one the run made first (QUORVANE_TEST_SAMPLE, the sample_template fixture), as each
// test is a process of its own.
struct Template {
  TempDir own;
  fs::path dir;
  std::string token;
  Template() {
    const char* shared = std::getenv("QUORVANE_TEST_SAMPLE");
    if (shared != nullptr && *shared != '\0' && fs::exists(fs::path(shared) / "token")) {
      dir = shared;
    } else {
      dir = own.path();
      makeSampleTemplate(dir);
    }
    token = readFile(dir / "token");
  }
};

const Template& sample() {
  static const Template t;
  return t;
}

}  // namespace

std::string copySample(const fs::path& dataDir) {
  fs::copy(sample().dir / "servicio", dataDir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return sample().token;
}

DevEnv::DevEnv(DevServiceOptions options) {
  if (options.dataDir.empty()) {
    options.dataDir = tmp / "servicio";
    token = copySample(options.dataDir);
  }
  if (auto started = svc.start(options); !started) {
    throw std::runtime_error("devservice: " + started.error().message());
  }
  server = std::make_shared<Server>(svc.baseUrl());
  if (token.empty()) {
    auto signIn = server->login(Context::background(), devservice::kDemoEmail, devservice::kDemoPassword);
    if (!signIn) throw std::runtime_error("sign-in: " + signIn.error().message());
    token = signIn->token;
  }
  server->setToken(token);
}

DevEnv::~DevEnv() {
  // Closes the client's kept-alive connections first: the service would wait for them to idle out.
  server.reset();
  svc.stop();
}

Manifest DevEnv::manifest(const std::string& game) const {
  auto m = server->manifest(Context::background(), game);
  if (!m) throw std::runtime_error("manifest " + game + ": " + m.error().message());
  return *m;
}

std::map<std::string, std::string> folderTree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == kStateFolder) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      tree[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      if (fs::is_empty(it->path(), ec)) tree[rel] = "folder";
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      tree[rel] = std::string("file ") + mode + " " + sha256Hex(readFile(it->path()));
    }
  }
  return tree;
}

std::map<std::string, std::string> releaseTree(const Manifest& manifest) {
  std::map<std::string, std::string> tree;
  for (const File& f : manifest.Files) {
    if (!f.Link.empty()) {
      tree[f.Path] = "link " + f.Link;
    } else {
      tree[f.Path] = std::string("file ") + ((f.Mode & 0111) != 0 ? "0755" : "0644") + " " + f.SHA256;
    }
  }
  return tree;
}

FileTraffic fileTraffic(const std::vector<RequestRecord>& requests, const Manifest& manifest) {
  std::map<std::string, int64_t> sizes;
  for (const File& f : manifest.Files) {
    if (f.Link.empty()) sizes[f.SHA256] = f.Size;
  }
  FileTraffic traffic;
  for (const RequestRecord& r : requests) {
    if (r.method != "GET" || !r.path.starts_with("/files/")) continue;
    std::string digest = r.path.substr(7);
    auto size = sizes.find(digest);
    if (size == sizes.end()) continue;
    int64_t start = 0;
    int64_t end = size->second;  // past the last byte asked for
    if (r.range.starts_with("bytes=")) {
      start = std::stoll(r.range.substr(6));
      if (auto dash = r.range.find('-'); dash + 1 < r.range.size()) end = std::stoll(r.range.substr(dash + 1)) + 1;
    }
    traffic.requests++;
    traffic.bytes += end - start;
    traffic.perContent[digest]++;
    traffic.ranges.push_back(r.range);
  }
  return traffic;
}

}  // namespace quorvane::testing
