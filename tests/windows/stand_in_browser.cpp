// A stand-in for the browser in the tests of quorvane-launcher.exe (app_window_test.sh), found
// where the launcher looks for Microsoft Edge. It does what the window's browser does for the
// launcher, and writes each step as a line to stand-in.txt in its profile folder
// (--user-data-dir):
//
//   arg VALUE                      each argument it was started with, in order
//   page STATUS bridge|plain       GET of the --app address, and whether the bridge script is in it
//   call BODY                      the answer of the bridge call Start
//   events                         the event stream is open (a page is connected)
//   minimised                      its window, shown minimised
//   restored                       the window restored by someone else (a later start)
//   closed                         the file "close" appeared in the profile folder: it ends
//
// Only the address's host, port and token are read; anything else in it is an error.
#include "base/win32.h"
// base/win32.h first: winhttp.h uses the types of windows.h.
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using quorvane::narrow;
using quorvane::widen;

fs::path gProfile;

void record(const std::string& line) {
  // Opened for each line, so that the test reads every line as soon as it is written.
  if (FILE* f = _wfopen((gProfile / L"stand-in.txt").c_str(), L"ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle) : h(handle) {}
  ~Internet() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
};

struct Address {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::string token;
};

// "http://HOST:PORT/?token=TOKEN"
bool readAddress(const std::string& text, Address& out) {
  const std::string scheme = "http://";
  if (!text.starts_with(scheme)) return false;
  const size_t slash = text.find('/', scheme.size());
  const size_t colon = text.rfind(':', slash);
  if (slash == std::string::npos || colon == std::string::npos || colon < scheme.size()) return false;
  const std::string rest = text.substr(slash);
  if (!rest.starts_with("/?token=")) return false;
  out.host = widen(text.substr(scheme.size(), colon - scheme.size()));
  out.port = static_cast<INTERNET_PORT>(std::stoi(text.substr(colon + 1, slash - colon - 1)));
  out.token = rest.substr(8);
  return true;
}

// One request; its status, and its body unless `stream` takes the body piece by piece.
int request(HINTERNET connect, const wchar_t* verb, const std::wstring& path, const std::wstring& headers,
            const std::string& body, std::string* out, const std::function<void(const std::string&)>& stream = {}) {
  Internet req(
      WinHttpOpenRequest(connect, verb, path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (req.h == nullptr) return 0;
  if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(req.h, nullptr)) {
    return 0;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  char buf[4096];
  DWORD ready = 0;
  DWORD got = 0;
  // Asked for what has arrived first: a read of a whole buffer would wait for the stream to fill it.
  while (WinHttpQueryDataAvailable(req.h, &ready) && ready > 0 &&
         WinHttpReadData(req.h, buf, std::min<DWORD>(ready, sizeof buf), &got) && got > 0) {
    if (stream) {
      stream(std::string(buf, got));
    } else if (out != nullptr) {
      out->append(buf, got);
    }
  }
  return static_cast<int>(status);
}

void loadPage(HINTERNET connect, const Address& address) {
  std::string page;
  const int status = request(connect, L"GET", L"/", L"", "", &page);
  record("page " + std::to_string(status) + (page.find("window.quorvane") != std::string::npos ? " bridge" : " plain"));

  const std::wstring origin = L"http://" + address.host + L":" + std::to_wstring(address.port);
  const std::wstring headers =
      L"Content-Type: application/json\r\nOrigin: " + origin + L"\r\nX-Bridge-Token: " + widen(address.token) + L"\r\n";
  std::string answer;
  (void)request(connect, L"POST", L"/bridge/call", headers, R"({"method":"Start","args":[]})", &answer);
  record("call " + answer);
}

// The page's event stream, open until the program ends.
void followEvents(HINTERNET connect, const Address& address) {
  bool first = true;
  (void)request(connect, L"GET", L"/bridge/events?token=" + widen(address.token), L"", "", nullptr,
                [&](const std::string& piece) {
                  if (first) record("events");
                  first = false;
                  for (size_t at = piece.find("event: "); at != std::string::npos; at = piece.find("event: ", at + 1)) {
                    record(piece.substr(at, piece.find('\n', at) - at));
                  }
                });
}

bool restored = false;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER) {
    if (!restored && !IsIconic(window)) {
      restored = true;
      record("restored");
    }
    std::error_code ec;
    if (fs::exists(gProfile / L"close", ec)) {
      record("closed");
      DestroyWindow(window);
    }
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int showWindow() {
  WNDCLASSW type{};
  type.lpfnWndProc = windowProc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"StandInBrowser";
  RegisterClassW(&type);
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Quorvane", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                1180, 720, nullptr, nullptr, type.hInstance, nullptr);
  if (window == nullptr) {
    record("no window");
    return 1;
  }
  ShowWindow(window, SW_SHOWMINIMIZED);
  if (IsIconic(window)) record("minimised");
  SetTimer(window, 1, 100, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = quorvane::utf8Arguments();
  args.erase(args.begin());
  std::string app;
  for (const auto& arg : args) {
    if (arg.starts_with("--app=")) app = arg.substr(6);
    if (arg.starts_with("--user-data-dir=")) gProfile = quorvane::pathFromUtf8(arg.substr(16));
  }
  if (gProfile.empty()) return 2;
  std::error_code ec;
  fs::create_directories(gProfile, ec);
  for (const auto& arg : args) record("arg " + arg);

  Address address;
  if (!readAddress(app, address)) {
    record("bad address " + app);
    return 2;
  }
  Internet session(
      WinHttpOpen(L"stand-in", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  Internet connect(WinHttpConnect(session.h, address.host.c_str(), address.port, 0));
  loadPage(connect.h, address);
  // The stream's thread blocks in a read until the program ends; the process's end takes it.
  std::thread(followEvents, connect.h, address).detach();
  const int status = showWindow();
  ExitProcess(static_cast<UINT>(status));
}
