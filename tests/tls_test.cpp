// Installs over TLS and HTTP/2: Debian's nginx on loopback, with a certificate authority made for
// the test, stands in front of the stand-in service and its files, as the real service's HTTPS
// front does. Also the service's public base address, which points what it hands out at a front.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "net/http.h"
#include "platform/platform.h"
#include "store/state.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/process.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::eventually;
using testing::folderTree;
using testing::readFile;
using testing::RecordingShell;
using testing::releaseTree;
using testing::runProcess;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// A program on the search path, or in the system folders that a non-root PATH leaves out (Debian
// puts nginx in /usr/sbin); empty when there is none.
fs::path program(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) dirs.push_back(dir);
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.emplace_back(dir);
  for (const std::string& dir : dirs) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A port nobody listens on now. The front listens on it a moment later; the service, which takes
// its own port from the system, is started before and cannot get it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A throw-away certificate authority and one server certificate it signed, made with the openssl
// program in `dir`; no key outlives the test.
struct Pki {
  std::string caPem;
  fs::path cert, key;
};

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("openssl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runProcess(argv, "", 30s);
  if (run.exitCode == 0) return {};
  return "openssl " + args.front() + " falló (" + std::to_string(run.exitCode) + "): " + run.err;
}

std::string makePki(const fs::path& dir, const std::string& names, Pki& out) {
  fs::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string();
  const std::string csr = (dir / "server.csr").string(), ext = (dir / "server.ext").string();
  out.cert = dir / "server.pem";
  out.key = dir / "server.key";
  writeFile(ext, "subjectAltName=" + names +
                     "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                     "keyUsage=critical,digitalSignature\n");
  const std::vector<std::vector<std::string>> steps{
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey, "-out",
       ca, "-days", "2", "-subj", "/CN=Quorvane pruebas CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       out.key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
       out.cert.string()},
  };
  for (const auto& step : steps) {
    if (auto err = openssl(step); !err.empty()) return err;
  }
  out.caPem = readFile(ca);
  return out.caPem.empty() ? "no se pudo leer " + ca : "";
}

// nginx as one process of the test's own (no master and workers), on 127.0.0.1:port with TLS and
// HTTP/2, passing every request to `upstream`. Its pid file, logs and temporary files stay in `dir`,
// so it runs without root and touches nothing of the system's.
class Front {
 public:
  ~Front() { stop(); }

  // Empty on success, else why it did not start.
  std::string start(const fs::path& nginx, const fs::path& dir, int port, int upstream, const Pki& pki) {
    dir_ = dir;
    port_ = port;
    fs::create_directories(dir / "tmp");
    writeFile(dir / "nginx.conf", config(port, upstream, pki));
    const std::string out = (dir / "nginx.out").string();
    std::vector<std::string> args{
        nginx.string(), "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return "no se pudo iniciar " + nginx.string();
    }
    bool exited = false;
    bool up = eventually(
        [&] {
          int status = 0;
          exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return exited || accepts(port);
        },
        15s);
    if (exited) pid_ = -1;
    if (up && !exited) return {};
    return std::string(exited ? "nginx terminó" : "nginx no escucha a los 15 s") + ":\n" + readFile(out) +
           readFile(dir / "error.log");
  }

  // Ends nginx and waits for it; killed when a fast shutdown takes longer than 15 seconds.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 15s)) {
      ADD_FAILURE() << "nginx no terminó con SIGTERM";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  [[nodiscard]] int port() const { return port_; }

  // One request nginx answered, from its access log.
  struct Entry {
    std::string connection, protocol, tls, host, method, uri, status;
  };
  [[nodiscard]] std::vector<Entry> log() const {
    std::vector<Entry> out;
    std::stringstream in(readFile(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) {
      std::stringstream fields(line);
      Entry e;
      fields >> e.connection >> e.protocol >> e.tls >> e.host >> e.method >> e.uri >> e.status;
      out.push_back(e);
    }
    return out;
  }

 private:
  std::string config(int port, int upstream, const Pki& pki) const {
    auto in = [&](const std::string& name) { return "\"" + (dir_ / name).string() + "\""; };
    std::string c;
    // One process: stopping it stops everything, and no worker switches to another user.
    c += "master_process off;\ndaemon off;\npid " + in("nginx.pid") + ";\nerror_log " + in("error.log") + " info;\n";
    c += "events { worker_connections 256; }\n";
    c += "http {\n";
    c += "  log_format front '$connection $server_protocol $ssl_protocol $host $request_method $uri $status';\n";
    c += "  access_log " + in("access.log") + " front;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      c += std::string("  ") + kind + "_temp_path " + in(std::string("tmp/") + kind) + ";\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n";
    c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    c += "    ssl_certificate \"" + pki.cert.string() + "\";\n";
    c += "    ssl_certificate_key \"" + pki.key.string() + "\";\n";
    c += "    location / {\n";
    c += "      proxy_pass http://127.0.0.1:" + std::to_string(upstream) + ";\n";
    c += "      proxy_set_header Host $host;\n";
    // Release files stream through as the service sends them, ranges and all.
    c += "      proxy_buffering off;\n";
    c += "      proxy_request_buffering off;\n";
    c += "    }\n  }\n}\n";
    return c;
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The stand-in service behind nginx: the API at https://127.0.0.1:PORT, release files at
// https://files.localhost:PORT (another origin, as the real service's file host), both with a
// certificate of the test's own authority.
class TlsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path nginx = program("nginx");
    if (nginx.empty()) GTEST_SKIP() << "nginx no está instalado (scripts/setup lo instala): no hay prueba por TLS";
    env_.set("APPDATA", (tmp / "roaming").string());
    env_.set("LOCALAPPDATA", (tmp / "local").string());
    env_.set("XDG_DATA_HOME", (tmp / "data").string());
    ASSERT_EQ(makePki(tmp / "pki", "IP:127.0.0.1,DNS:localhost,DNS:files.localhost", pki), "");
    const int port = freePort();
    ASSERT_GT(port, 0);
    base = "https://127.0.0.1:" + std::to_string(port);
    env = std::make_unique<DevEnv>(
        DevServiceOptions{.listen = "127.0.0.1:0", .filesHost = "files.localhost", .publicBase = base});
    ASSERT_EQ(front.start(nginx, tmp / "nginx", port, env->svc.port(), pki), "");
  }
  void TearDown() override {
    app.reset();  // joins its tasks before the front and the service go
    front.stop();
  }

  fs::path dir() const { return tmp / "juegos" / "bruma"; }

  TempDir tmp;
  ScopedEnv env_;
  Pki pki;
  std::string base;
  std::unique_ptr<DevEnv> env;
  Front front;
  MemoryCredentialStore creds;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST_F(TlsInstall, AnInstallSignsInAndDownloadsOverHttp2AndTls) {
  http::TrustedAuthorityForTests trust(pki.caPem);
  Settings settings;
  settings.Dirs["bruma"] = dir().string();
  AppOptions timings{.install = {.retryStep = 10ms, .stallTimeout = 5s, .speedLimit = 0}};
  app = std::make_unique<App>(std::make_shared<Server>(base), settings, creds, "", timings);
  app->attach(Context::background()->child(), &shell);

  auto account = app->Login(devservice::kDemoEmail, devservice::kDemoPassword);
  ASSERT_TRUE(account) << account.error().message();
  ASSERT_TRUE(app->Library());
  shell.clear();
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(shell.waitFor("library", 2, 30s)) << "the install did not end";
  EXPECT_EQ(shell.count("failed"), 0u);
  const Manifest m = env->manifest("bruma");
  EXPECT_EQ(folderTree(dir()), releaseTree(m));

  // Every request went through the front over HTTP/2 and TLS; the files from their own host.
  std::set<std::string> contents;  // an empty file is made without a download
  for (const File& f : m.Files) {
    if (f.Link.empty() && f.Size > 0) contents.insert(f.SHA256);
  }
  std::set<std::string> fetched, apiConnections;
  int apiRequests = 0;
  bool manifest = false;
  for (const Front::Entry& e : front.log()) {
    EXPECT_EQ(e.protocol, "HTTP/2.0") << e.method << " " << e.uri;
    EXPECT_TRUE(e.tls.starts_with("TLSv1.")) << e.tls << " " << e.uri;
    if (e.uri.starts_with("/files/")) {
      EXPECT_EQ(e.host, "files.localhost") << e.uri;
      EXPECT_TRUE(e.status == "200" || e.status == "206") << e.status << " " << e.uri;
      fetched.insert(e.uri.substr(7));
    } else {
      EXPECT_EQ(e.host, "127.0.0.1") << e.uri;
      manifest = manifest || e.uri == "/api/launcher/games/bruma/windows";
      apiConnections.insert(e.connection);
      ++apiRequests;
    }
  }
  EXPECT_TRUE(manifest) << "the manifest did not come through the front";
  EXPECT_EQ(fetched, contents) << "release files did not all come through the front";
  // Sign-in, catalogue and manifest one after another: a TLS connection is kept and used again.
  EXPECT_GE(apiRequests, 3);
  EXPECT_LT(apiConnections.size(), static_cast<size_t>(apiRequests));

  // The token stays with the API's origin over TLS too.
  for (const RequestRecord& r : env->svc.requests()) {
    EXPECT_EQ(r.authorization, !r.path.starts_with("/files/") && r.path != "/api/auth/login") << r.path;
  }
}

// An HTTP/2 stream that ends before its file is complete (nginx resets it when the service drops
// the connection) is taken up again where it stopped, with a range answered 206 through the front.
TEST_F(TlsInstall, ADownloadCutOffMidwayResumesWithARange) {
  http::TrustedAuthorityForTests trust(pki.caPem);
  Server server(base);
  server.setToken(env->token);
  env->svc.failFiles(1, FileFault::drop);
  env->svc.clearRequests();

  Task task("bruma");
  auto got = Installer(server, {.workers = 1, .retryStep = 10ms, .stallTimeout = 5s, .speedLimit = 0})
                 .install(Context::background(), task, "bruma", dir(), Verify::byRecord);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(folderTree(dir()), releaseTree(env->manifest("bruma")));

  std::string resumedAt;
  for (const RequestRecord& r : env->svc.requests()) {
    if (r.path.starts_with("/files/") && !r.range.empty()) resumedAt = r.range;
  }
  EXPECT_TRUE(resumedAt.starts_with("bytes=") && resumedAt != "bytes=0-") << "range: " << resumedAt;
  int partial = 0;
  for (const Front::Entry& e : front.log()) {
    if (e.uri.starts_with("/files/") && e.status == "206" && e.protocol == "HTTP/2.0") ++partial;
  }
  EXPECT_EQ(partial, 1);
}

// A certificate the launcher does not trust ends the install as "offline" before anything reaches
// the service or the game folder.
TEST_F(TlsInstall, AnUntrustedCertificateIsRefusedAsOfflineAndInstallsNothing) {
  struct Case {
    const char* why;
    bool trustAuthority;
    std::string host;
  };
  const Case cases[] = {
      {"an authority the launcher does not know", false, "127.0.0.1"},
      // *.localhost is dialled at 127.0.0.1, but the certificate must still name it.
      {"a trusted authority's certificate for other names", true, "otro.localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<http::TrustedAuthorityForTests> trust;
    if (c.trustAuthority) trust.emplace(pki.caPem);
    Server server("https://" + c.host + ":" + std::to_string(front.port()));
    server.setToken(env->token);
    env->svc.clearRequests();

    Task task("bruma");
    auto got = Installer(server, {.retryStep = 10ms, .speedLimit = 0})
                   .install(Context::background(), task, "bruma", dir(), Verify::byRecord);
    ASSERT_FALSE(got);
    EXPECT_EQ(App::errorCode(got.error()), "offline") << got.error().message();
    EXPECT_TRUE(env->svc.requests().empty());
    EXPECT_TRUE(folderTree(dir()).empty());
    EXPECT_FALSE(fs::exists(dir() / kStateFolder));
  }
}

// What the service hands out begins with its public address; release files on their own host
// keep that address's scheme, port and path.
TEST(DevServicePublicBase, HandedOutAddressesBeginWithIt) {
  struct Case {
    std::string publicBase, filesHost;
    std::string wantPublic, wantFiles;  // empty: the listening address
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"https://127.0.0.1:8443/", "", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://127.0.0.1:8443", "files.localhost", "https://127.0.0.1:8443", "https://files.localhost:8443"},
      {"https://launcher.test", "files.localhost", "https://launcher.test", "https://files.localhost"},
      {"https://[::1]:8443/api//", "files.localhost", "https://[::1]:8443/api", "https://files.localhost:8443/api"},
      {"http://[::1]/api", "files.localhost", "http://[::1]/api", "http://files.localhost/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicBase + " " + c.filesHost);
    DevEnv env(DevServiceOptions{.filesHost = c.filesHost, .publicBase = c.publicBase});
    const std::string wantPublic = c.wantPublic.empty() ? env.svc.baseUrl() : c.wantPublic;
    const std::string wantFiles = c.wantFiles.empty() ? env.svc.baseUrl() : c.wantFiles;
    EXPECT_EQ(env.svc.publicBaseUrl(), wantPublic);
    EXPECT_EQ(env.svc.filesBaseUrl(), wantFiles);

    for (const File& f : env.manifest("bruma").Files) {
      if (!f.Link.empty()) continue;
      EXPECT_TRUE(f.URL.starts_with(wantFiles + "/files/")) << f.URL;
    }
    auto catalogue = env.server->games(Context::background());
    ASSERT_TRUE(catalogue);
    ASSERT_FALSE(catalogue->games.empty());
    for (const auto& [name, url] : catalogue->games.front().Art) {
      EXPECT_TRUE(url.starts_with(wantPublic + "/shared/games/")) << url;
    }
  }
}

TEST(DevServicePublicBase, OnlyAnHttpOrHttpsAddressIsTaken) {
  TempDir tmp;
  for (const char* bad : {"ftp://127.0.0.1", "127.0.0.1:8443", "https://", "https:///api", "https://:8443",
                          "https://127.0.0.1/?k=1", "https://127.0.0.1#x"}) {
    SCOPED_TRACE(bad);
    DevService svc;
    auto started = svc.start({.dataDir = tmp / "servicio", .publicBase = bad});
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message().find("dirección pública"), std::string::npos) << started.error().message();
  }
}

}  // namespace
}  // namespace quorvane
