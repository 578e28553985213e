// quorvane-devservice in-process: the stand-in for the service's web API that the program, the
// tests and the benchmarks run. Start it on port 0 and point the launcher's `Server` at baseUrl().
//
//   quorvane::DevService svc;
//   ASSERT_TRUE(svc.start({.listen = "127.0.0.1:0", .dataDir = tmp / "svc"}));
//   quorvane::Server api(svc.baseUrl());
//
// The knob methods are the same operations as the "/dev/" routes (see devservice/README.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/records.h"
#include "sample.h"

namespace quorvane {

struct DevServiceOptions {
  std::string listen = "127.0.0.1:0";  // HOST:PORT; port 0 picks a free port
  std::filesystem::path dataDir;       // created with the sample catalogue when empty
  // When set (e.g. "files.localhost"), release file addresses name this host on the same port,
  // so that they lie on another origin than the API (the launcher dials *.localhost at 127.0.0.1).
  std::string filesHost;
  // When set (e.g. "https://127.0.0.1:8443"), the address clients reach the service at, when a
  // front such as a TLS proxy stands before it: the addresses the service hands out (release
  // files, art, site and store links) begin with it instead of the listening address. A files
  // host then replaces its host and keeps its scheme and port.
  std::string publicBase;
  // The release signing key; empty means the development key devservice/keys/development.key.
  std::filesystem::path keyFile;
  // Requests for several ranges of a release file are answered with those ranges as one
  // multipart/byteranges body (RFC 7233) instead of the whole content.
  bool multipartRanges = false;
};

// How the next release file requests fail (DevService::failFiles, POST /dev/faults).
enum class FileFault {
  drop,         // the body stops halfway and the connection closes
  wrongBytes,   // the right length, but every byte inverted
  extraBytes,   // the content followed by 1024 bytes more than its size
  status500,    // 500 without content
  status401,    // 401 with {"error": "login"}
  ignoreRange,  // 200 with the whole content although a range was asked for
  stall,        // headers, then no byte for the stall time, then the connection closes
  status404,    // 404 {"error": "not_found"}, as if the file were not there
};
[[nodiscard]] std::optional<FileFault> fileFaultNamed(std::string_view name);
[[nodiscard]] const char* fileFaultName(FileFault fault);

// One request the service received. The token itself is never recorded.
struct RequestRecord {
  std::string method;
  std::string host;   // the Host header
  std::string path;   // without the query
  std::string range;  // the Range header, empty when absent
  bool authorization = false;
  int64_t bytes = 0;  // the answer's body bytes sent (counted as they go out, so never after them)
};

class DevService {
 public:
  DevService();
  ~DevService();  // stops
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Opens the data folder (making the sample catalogue when empty) and starts listening.
  [[nodiscard]] Status start(const DevServiceOptions& options);
  // Stops listening and ends every request in progress. Safe to call twice.
  void stop();

  [[nodiscard]] std::string baseUrl() const;        // "http://127.0.0.1:PORT", no trailing "/"
  [[nodiscard]] std::string publicBaseUrl() const;  // where handed-out addresses point
  [[nodiscard]] std::string filesBaseUrl() const;   // where release file addresses point
  [[nodiscard]] int port() const;
  [[nodiscard]] std::filesystem::path dataDir() const;

  // --- knobs (errors carry the service's error code: Error::serverAnswer)
  // "" makes the game need no game server; "online" means up, any other word down.
  [[nodiscard]] Status setServerState(const std::string& game, const std::string& state);
  [[nodiscard]] Status setOwned(const std::string& email, const std::string& game, bool owned);
  [[nodiscard]] Status setBanned(const std::string& email, bool banned);
  // Forgets the failed sign-ins of an e-mail (ends a "too_many" lock).
  void unlockSignIn(const std::string& email);

  struct Publication {
    std::string version;
    std::string notes;
    std::filesystem::path folder;  // empty: the generated sample release of that version
    std::string launch;            // empty: the previous release's program
    std::string required;          // the launcher's own release: lowest version that may play
  };
  [[nodiscard]] Result<Manifest> publishGame(const std::string& game, const Publication& publication);
  [[nodiscard]] Result<Manifest> publishLauncher(const Publication& publication);

  // Every release file address handed out so far answers 403 from now on.
  void expireLinks();
  // The next `count` release file requests fail with `fault`.
  void failFiles(int count, FileFault fault, std::chrono::milliseconds stall = std::chrono::seconds(30));
  // The next `count` chunk index requests fail with `fault` (file requests keep their own count).
  void failChunkIndexes(int count, FileFault fault, std::chrono::milliseconds stall = std::chrono::seconds(30));
  // Whether manifests name the contents' chunk indexes (on unless turned off): off, every update
  // fetches whole files, as from a service without indexes. The indexes are still served.
  void serveChunkIndexes(bool on);
  // Offline: stops listening, so connections are refused; online again listens on the same port.
  [[nodiscard]] Status setOffline(bool offline);
  [[nodiscard]] bool offline() const;

  [[nodiscard]] std::vector<RequestRecord> requests() const;
  void clearRequests();

  // Redeems a ticket once: the account it was issued to, none when unknown, used or expired.
  [[nodiscard]] std::optional<Account> checkTicket(const std::string& ticket);

  // The address of a release file of the current link generation.
  [[nodiscard]] std::string fileUrl(const std::string& sha256) const;
  // The address of a content's chunk index of the current link generation.
  [[nodiscard]] std::string chunkIndexUrl(const std::string& sha256) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The development signing key shipped in the source tree.
[[nodiscard]] std::filesystem::path defaultDevKey();

}  // namespace quorvane
