// The window's system part on Windows: Edge or Chrome by their registered paths and install
// folders, the shell's default browser, and raising the browser's window for a later start.
#include "base/win32.h"
// base/win32.h first: the shell's headers use the types of windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <array>
#include <vector>

#include "base/utf8_path.h"
#include "shell/browser_window.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

struct KnownBrowser {
  const wchar_t* program;
  const wchar_t* folder;  // below Program Files or the user's LOCALAPPDATA
};

// Edge first: every Windows 10 and 11 has it. Chrome's per-user install sits in LOCALAPPDATA.
constexpr std::array<KnownBrowser, 2> kBrowsers = {{
    {L"msedge.exe", L"Microsoft\\Edge\\Application"},
    {L"chrome.exe", L"Google\\Chrome\\Application"},
}};

bool isProgramFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The program's path as installers register it for the shell (App Paths), under `root`.
std::optional<fs::path> registeredPath(HKEY root, const wchar_t* program) {
  const std::wstring key = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
  DWORD bytes = 0;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  // Some installers write the path in quotes.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  return fs::path(value);
}

std::optional<fs::path> environmentFolder(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  return fs::path(value);
}

std::vector<fs::path> candidates(const KnownBrowser& browser) {
  std::vector<fs::path> out;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto path = registeredPath(root, browser.program)) out.push_back(*path);
  }
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    if (auto folder = environmentFolder(base)) out.push_back(*folder / browser.folder / browser.program);
  }
  return out;
}

struct WindowSearch {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<WindowSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // The browser's own windows: top-level, shown (a minimised window counts as shown).
  if (owner == search.pid && GetWindow(window, GW_OWNER) == nullptr && IsWindowVisible(window)) {
    search.found.push_back(window);
  }
  return TRUE;
}

}  // namespace

std::optional<fs::path> installedBrowser() {
  for (const auto& browser : kBrowsers) {
    for (const auto& path : candidates(browser)) {
      if (isProgramFile(path)) return path;
    }
  }
  return std::nullopt;
}

Result<std::string> startAddress(const std::string& address, const fs::path& /*profile*/) {
  return address;
}

Result<std::optional<Process>> openInDefaultBrowser(const std::string& address) {
  // Some of the shell's handlers are COM objects.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = widen(address);
  const auto done =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  // Above 32 is success; the rest are the old error numbers of WinExec.
  if (done <= 32) return fail(Error(ErrorKind::other, "abrir el navegador: error " + std::to_string(done)));
  return std::optional<Process>();
}

bool raiseWindowsOf(int64_t pid) {
  WindowSearch search{static_cast<DWORD>(pid), {}};
  EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
  for (HWND window : search.found) {
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  }
  if (search.found.empty()) return false;
  SetForegroundWindow(search.found.front());
  return true;
}

void allowForegroundHandOver() {
  AllowSetForegroundWindow(ASFW_ANY);
}

}  // namespace quorvane
