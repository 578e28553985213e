// The sample catalogue that a new data folder starts with: accounts, six games with their art (one of them a Windows
// program) and releases, and the launcher's own release. The README lists all of it.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quorvane::devservice {

class Store;

// Sample accounts (documented development passwords; never used outside this service).
inline constexpr const char* kDemoEmail = "demo@quorvane.test";
inline constexpr const char* kDemoPassword = "demo1234";
inline constexpr const char* kSecondEmail = "segunda@quorvane.test";
inline constexpr const char* kSecondPassword = "segunda1234";
inline constexpr const char* kBannedEmail = "baneada@quorvane.test";
inline constexpr const char* kBannedPassword = "baneada1234";

// The version every sample game is first published at, and the launcher's sample release.
inline constexpr const char* kFirstVersion = "1.0.0";
inline constexpr const char* kSampleLauncherVersion = "1.3.0";

[[nodiscard]] Status createSample(Store& store);

// The sample game whose program is a Windows one ("bin/ambar.exe"); on Linux it runs through wine.
inline constexpr const char* kWindowsSampleId = "ambar";

// The program of a sample game, relative to its folder.
[[nodiscard]] std::string sampleLaunch(const std::string& id);

// Writes the release of sample game `id` at `version` into the empty folder `folder`. The first
// version and any later one differ: a later one changes the program (for the Windows game, its
// bin/version.txt), LEEME.txt and datos/texturas/piedra.bin, drops datos/antiguo.dat and adds
// datos/nuevo.dat.
[[nodiscard]] Status writeSampleRelease(const std::filesystem::path& folder, const std::string& id,
                                        const std::string& name, const std::string& version);

// The launcher's own release: one program "quorvane-launcher" and LEEME.txt.
[[nodiscard]] Status writeSampleLauncher(const std::filesystem::path& folder, const std::string& version);

// The Windows sample game's program: it records its arguments as the script does, reads its
// version from version.txt beside it, and stops on "detener" the same way.
[[nodiscard]] std::string windowsSampleProgram();

// The sample game program (a POSIX shell script), also used by gen-release.
[[nodiscard]] std::string sampleProgram(const std::string& id, const std::string& version);

// Deterministic bytes: `size` bytes of a pseudo-random stream chosen by `seed`.
[[nodiscard]] std::string sampleBytes(uint64_t seed, size_t size);
void fillSampleBytes(uint64_t seed, uint64_t offset, char* out, size_t size);

}  // namespace quorvane::devservice
