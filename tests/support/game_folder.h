// Game folders in tests: the devservice with the demo account signed in, the state of a folder
// as a comparable map, the state a release describes, and the release bytes the service sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "devservice.h"
#include "net/server.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

// The stand-in service on loopback, started in a temporary folder, and an API client signed in
// as the demo account. Throws when the service cannot start or the sign-in fails.
class DevEnv {
 public:
  explicit DevEnv(DevServiceOptions options = {});
  ~DevEnv();
  DevEnv(const DevEnv&) = delete;
  DevEnv& operator=(const DevEnv&) = delete;

  TempDir tmp;
  DevService svc;
  std::shared_ptr<Server> server;
  std::string token;

  // The signed release manifest the service now hands out for a game.
  [[nodiscard]] Manifest manifest(const std::string& game) const;
};

// The folder every DevEnv copies its service's data from: the sample catalogue in `dir`/servicio
// with the demo account signed in, and that session's token in `dir`/token.
void makeSampleTemplate(const std::filesystem::path& dir);
// Fills the new folder `dataDir` with a copy of that sample data; answers the demo account's token.
std::string copySample(const std::filesystem::path& dataDir);

// What is in a game folder, without its state folder ".quorvane": every file as
// "file <mode> <sha256>", every link as "link <target>", every empty folder as "folder".
[[nodiscard]] std::map<std::string, std::string> folderTree(const std::filesystem::path& dir);
// What a folder installed from `manifest` holds, in the same form.
[[nodiscard]] std::map<std::string, std::string> releaseTree(const Manifest& manifest);

// The digest the manifests list, from the launcher's own code.
using quorvane::sha256Hex;

// Release file requests the service answered, and the body bytes they asked for (each content's
// size less the start of its range, or the range's length when it has an end). Counts contents of
// `manifest` only.
struct FileTraffic {
  int requests = 0;
  int64_t bytes = 0;
  std::map<std::string, int> perContent;  // digest -> requests
  std::vector<std::string> ranges;        // the Range header of each request, in order
};
[[nodiscard]] FileTraffic fileTraffic(const std::vector<RequestRecord>& requests, const Manifest& manifest);

}  // namespace quorvane::testing
