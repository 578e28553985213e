#include "store/handoff.h"

#include "base/file_io.h"
#include "base/json.h"
#include "store/state.h"

namespace quorvane {

std::filesystem::path launcherFile() {
  return configDir() / kLauncherFile;
}

std::string launcherFileText(const std::string& program, const std::string& version) {
  Json file = Json::object();
  file["app"] = program;
  file["version"] = version;
  return dumpJson(file, 2);
}

Status saveLauncherFile(const std::string& program, const std::string& version) {
  // Games only read it: readable by everyone, unlike the settings beside it.
  return writeFileAtomic(launcherFile(), launcherFileText(program, version), 0644);
}

}  // namespace quorvane
