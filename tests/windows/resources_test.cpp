// The resources every Windows program carries (launcher/resources), read back from this test
// program's own file the way Explorer and the loader read them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/win32.h"
#include "platform/platform.h"

namespace quorvane {
namespace {

// The bytes of a resource of this program; empty when it is missing.
std::string_view resource(LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  return bytes != nullptr ? std::string_view(static_cast<const char*>(bytes), SizeofResource(nullptr, found)) : "";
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

TEST(Resources, TheIconGroupHoldsSixPngImagesLargestFirst) {
  const std::string_view group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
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
    const std::string_view image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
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

// A value of the version information's U.S. English, UTF-16 string table.
std::string versionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || length == 0) return {};
  return narrow(std::wstring_view(value, length - 1));  // the length counts the terminator
}

TEST(Resources, TheVersionInformationNamesTheProductAndThisProgram) {
  auto self = selfPath();
  ASSERT_TRUE(self) << self.error().message();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(self->c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(self->c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(3, 1));  // 1.3
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 0));  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(3, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 0));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::string program = narrow(self->filename().native());
  const std::pair<const wchar_t*, std::string> strings[] = {
      {L"CompanyName", "Quorvane"},          {L"FileDescription", "Quorvane Launcher"},
      {L"ProductName", "Quorvane Launcher"}, {L"LegalCopyright", "© 2026 Quorvane"},
      {L"FileVersion", "1.3.0.0"},           {L"ProductVersion", "1.3.0.0"},
      {L"OriginalFilename", program},
  };
  for (const auto& [name, expected] : strings) {
    SCOPED_TRACE(narrow(name));
    EXPECT_EQ(versionString(info, name), expected);
  }
}

TEST(Resources, TheManifestAsksForTheUsersRightsUtf8DpiAndLongPaths) {
  const std::string manifest(resource(RT_MANIFEST, MAKEINTRESOURCEW(1)));
  ASSERT_FALSE(manifest.empty());
  const char* const settings[] = {
      R"(level="asInvoker")",    R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
      ">UTF-8</activeCodePage>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
      ">true</longPathAware>",   R"(version="1.3.0.0")",
  };
  for (const char* setting : settings) EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
}

}  // namespace
}  // namespace quorvane
