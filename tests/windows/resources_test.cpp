// The resources every Windows program carries (launcher/resources), read back from the built
// program files the way Explorer and the loader read them: the version information through the
// system's version calls, the manifest through an activation context made from the file, which
// is the loader's own reading of it (a manifest the loader cannot read fails here, as it would
// keep the program from starting).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win32.h"
#include "support/build_paths.h"

namespace quorvane {
namespace {

constexpr const char* kLauncherComments = "Launcher de los juegos de Quorvane";

// The programs we ship, and this test program, which carries the same resources as the launcher.
struct Program {
  const char* file;
  const char* description;
  const char* comments;
};
const Program kPrograms[] = {
    {"quorvane-launcher.exe", "Quorvane", kLauncherComments},
    {"quorvane-launcher-web.exe", "Quorvane", kLauncherComments},
    {"quorvane-release.exe", "Quorvane release tool", "Claves, firma y comprobación de las versiones de Quorvane"},
    {"resources_test.exe", "Quorvane", kLauncherComments},
};

std::wstring programPath(const Program& program) {
  return widen(testing::binDir() + "/" + program.file);
}

struct ModuleCloser {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using ModulePtr = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleCloser>;

// The bytes of a resource of a program file loaded as data; empty when it is missing.
std::string_view resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  return bytes != nullptr ? std::string_view(static_cast<const char*>(bytes), SizeofResource(module, found)) : "";
}

#pragma pack(push, 2)
// An icon group as stored in a program (GRPICONDIR and GRPICONDIRENTRY).
struct GroupHeader {
  WORD reserved, type, count;
};
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(Resources, EveryProgramsIconGroupHoldsSixPngImagesLargestFirst) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.file);
    ModulePtr module(LoadLibraryExW(programPath(program).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module) << GetLastError();
    const std::string_view group = resource(module.get(), RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    GroupHeader header{};
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1) << "an icon, not a cursor";
    ASSERT_EQ(header.count, 6);
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupEntry));
    const int sizes[] = {256, 128, 64, 48, 32, 16};
    for (int i = 0; i < header.count; ++i) {
      SCOPED_TRACE(sizes[i]);
      GroupEntry entry{};
      std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
      // A width or height of 256 is written as 0.
      EXPECT_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]);
      EXPECT_EQ(entry.height == 0 ? 256 : entry.height, sizes[i]);
      const std::string_view image = resource(module.get(), RT_ICON, MAKEINTRESOURCEW(entry.id));
      ASSERT_EQ(image.size(), entry.bytes);
      EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      // The PNG's own header (IHDR) says the same size, big-endian, at bytes 16 and 20.
      auto be32 = [&](size_t at) {
        return static_cast<int>(
            static_cast<unsigned char>(image[at]) << 24 | static_cast<unsigned char>(image[at + 1]) << 16 |
            static_cast<unsigned char>(image[at + 2]) << 8 | static_cast<unsigned char>(image[at + 3]));
      };
      EXPECT_EQ(be32(16), sizes[i]);
      EXPECT_EQ(be32(20), sizes[i]);
    }
  }
}

// A program file's version information as the system's version calls hand it out.
class VersionInfo {
 public:
  explicit VersionInfo(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return;
    bytes_.resize(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, bytes_.data())) bytes_.clear();
  }
  [[nodiscard]] bool ok() const { return !bytes_.empty(); }

  [[nodiscard]] std::string_view value(const std::wstring& key) const {
    void* at = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(bytes_.data(), key.c_str(), &at, &length)) return {};
    return {static_cast<const char*>(at), length};
  }
  // A text of a string table: "0409" U.S. English, "0000" language-neutral; none when missing.
  [[nodiscard]] std::optional<std::string> text(const wchar_t* language, const wchar_t* name) const {
    wchar_t* at = nullptr;
    UINT length = 0;  // in characters, the terminator counted
    const std::wstring key = std::wstring(L"\\StringFileInfo\\") + language + L"04B0\\" + name;
    if (!VerQueryValueW(bytes_.data(), key.c_str(), reinterpret_cast<void**>(&at), &length)) return std::nullopt;
    return narrow(std::wstring_view(at, length > 0 ? length - 1 : 0));
  }

 private:
  std::vector<char> bytes_;
};

TEST(Resources, EveryProgramsVersionInformationIsOneLanguageNeutralTableOfTheProduct) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.file);
    const VersionInfo info(programPath(program));
    ASSERT_TRUE(info.ok()) << GetLastError();

    VS_FIXEDFILEINFO fixed{};
    const std::string_view root = info.value(L"\\");
    ASSERT_EQ(root.size(), sizeof fixed);
    std::memcpy(&fixed, root.data(), sizeof fixed);
    ASSERT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed.dwFileVersionMS, MAKELONG(3, 1));  // 1.3
    EXPECT_EQ(fixed.dwFileVersionLS, MAKELONG(0, 0));  // .0.0
    EXPECT_EQ(fixed.dwProductVersionMS, MAKELONG(3, 1));
    EXPECT_EQ(fixed.dwProductVersionLS, MAKELONG(0, 0));
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));

    // One translation, language 0 (neutral) in UTF-16 (1200), and no table for another language.
    const std::string_view translations = info.value(L"\\VarFileInfo\\Translation");
    ASSERT_EQ(translations.size(), 2 * sizeof(WORD));
    WORD translation[2] = {};
    std::memcpy(translation, translations.data(), sizeof translation);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 1200);
    EXPECT_EQ(info.text(L"0409", L"ProductName"), std::nullopt);

    const std::string name = program.file;
    const std::pair<const wchar_t*, std::string> texts[] = {
        {L"ProductName", "Quorvane"},
        {L"FileDescription", program.description},
        {L"Comments", program.comments},
        {L"CompanyName", "Quorvane"},
        {L"LegalCopyright", "© 2026 Quorvane"},
        {L"FileVersion", "1.3.0.0"},
        {L"ProductVersion", "1.3.0"},
        {L"OriginalFilename", name},
        {L"InternalName", name.substr(0, name.size() - 4)},
    };
    for (const auto& [key, expected] : texts) {
      SCOPED_TRACE(narrow(key));
      EXPECT_EQ(info.text(L"0000", key), expected);
    }
  }
}

struct ActCtxCloser {
  void operator()(HANDLE h) const { ReleaseActCtx(h); }
};
using ActCtxPtr = std::unique_ptr<void, ActCtxCloser>;

// The activation context the loader makes from a program's manifest (resource 1 of type 24).
ActCtxPtr activationContextOf(const std::wstring& path) {
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE made = CreateActCtxW(&request);
  return ActCtxPtr(made == INVALID_HANDLE_VALUE ? nullptr : made);
}

// What one query of the context answers, as raw bytes.
std::vector<char> query(HANDLE context, ULONG what, void* subject = nullptr) {
  SIZE_T needed = 0;
  QueryActCtxW(0, context, subject, what, nullptr, 0, &needed);
  std::vector<char> answer(needed);
  if (needed == 0 || !QueryActCtxW(0, context, subject, what, answer.data(), needed, &needed)) return {};
  return answer;
}

// A setting of the manifest's windowsSettings, by its name and namespace; none when missing.
std::optional<std::string> setting(HANDLE context, const wchar_t* space, const wchar_t* name) {
  wchar_t value[256] = {};
  SIZE_T written = 0;
  if (!QueryActCtxSettingsW(0, context, space, name, value, std::size(value), &written)) return std::nullopt;
  return narrow(value);
}

// The identities of the assemblies the context holds: the program's own first, then those it
// depends on, such as "Microsoft.Windows.Common-Controls,processorArchitecture=...,version=6.0...".
std::vector<std::string> assemblies(HANDLE context) {
  std::vector<std::string> names;
  const std::vector<char> detail = query(context, ActivationContextDetailedInformation);
  if (detail.size() < sizeof(ACTIVATION_CONTEXT_DETAILED_INFORMATION)) return names;
  ACTIVATION_CONTEXT_DETAILED_INFORMATION info{};
  std::memcpy(&info, detail.data(), sizeof info);
  for (DWORD index = 1; index <= info.ulAssemblyCount; ++index) {
    const std::vector<char> one = query(context, AssemblyDetailedInformationInActivationContext, &index);
    if (one.size() < sizeof(ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION)) continue;
    const auto* assembly = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(one.data());
    if (assembly->lpAssemblyEncodedAssemblyIdentity != nullptr) {
      names.push_back(narrow(assembly->lpAssemblyEncodedAssemblyIdentity));
    }
  }
  return names;
}

TEST(Resources, EveryProgramsManifestReadsAsTheLauncherAsksForIt) {
  constexpr const wchar_t* k2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
  constexpr const wchar_t* k2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
  constexpr const wchar_t* k2019 = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";
  // Windows 7, 8, 8.1, and 10 with 11, as the system's compatibility identifiers name them.
  const GUID systems[] = {
      {0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}},
      {0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}},
      {0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}},
      {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}},
  };
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.file);
    const ActCtxPtr context = activationContextOf(programPath(program));
    ASSERT_TRUE(context) << "the loader cannot read the manifest: " << GetLastError();

    const std::vector<char> level = query(context.get(), RunlevelInformationInActivationContext);
    ASSERT_EQ(level.size(), sizeof(ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION));
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION runLevel{};
    std::memcpy(&runLevel, level.data(), sizeof runLevel);
    EXPECT_EQ(runLevel.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(runLevel.UiAccess, 0u);

    // The element's layout grew over the system's versions; its count and identifiers do not move.
    const std::vector<char> compatibility = query(context.get(), CompatibilityInformationInActivationContext);
    ASSERT_GE(compatibility.size(), sizeof(DWORD));
    DWORD count = 0;
    std::memcpy(&count, compatibility.data(), sizeof count);
    EXPECT_EQ(count, std::size(systems));
    const std::string_view listed(compatibility.data(), compatibility.size());
    for (const GUID& system : systems) {
      EXPECT_NE(listed.find(std::string_view(reinterpret_cast<const char*>(&system), sizeof system)),
                std::string_view::npos)
          << std::hex << system.Data1;
    }

    EXPECT_EQ(setting(context.get(), k2016, L"dpiAwareness"), "PerMonitorV2, System");
    EXPECT_EQ(setting(context.get(), k2005, L"dpiAware"), "true");
    EXPECT_EQ(setting(context.get(), k2019, L"activeCodePage"), "UTF-8");
    EXPECT_EQ(setting(context.get(), k2016, L"longPathAware"), "true");

    const std::vector<std::string> held = assemblies(context.get());
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(held.front().starts_with("Quorvane.Launcher,")) << held.front();
    EXPECT_NE(held.front().find("version=\"1.3.0.0\""), std::string::npos) << held.front();
    bool commonControls6 = false;
    for (const std::string& name : held) {
      commonControls6 |=
          name.starts_with("Microsoft.Windows.Common-Controls,") && name.find("version=\"6.") != std::string::npos;
    }
    EXPECT_TRUE(commonControls6) << "the common controls version 6 among " << held.size() << " assemblies";
  }
}

// The manifest's effect on a running program, which this one carries too: the common controls
// library it loads is version 6, from the side-by-side store, not version 5 from the system
// folder. The folder's name tells them apart on Windows and under wine alike; wine's version 6
// says 5 in its version resource and its DllGetVersion.
TEST(Resources, ThisProcessLoadsTheCommonControlsVersion6) {
  ModulePtr controls(LoadLibraryW(L"comctl32.dll"));
  ASSERT_TRUE(controls);
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(controls.get(), path.data(), MAX_PATH));
  std::string folder = narrow(path);
  std::ranges::transform(folder, folder.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(folder.find("\\winsxs\\amd64_microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos)
      << folder;
}

}  // namespace
}  // namespace quorvane
