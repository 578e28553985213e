// What the entry points hand to a window shell: the window's settings, the bound methods, the
// handler of requests that the page files do not answer (the art route) and the three hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/art.h"
#include "app/bridge.h"
#include "base/context.h"

namespace quorvane {

struct WindowSettings {
  std::string title = "Quorvane";
  int width = 1180;
  int height = 720;
  int minWidth = 940;  // no maximum: the window can be resized
  int minHeight = 600;
  // 0D1220, opaque: the page's own background, so that no white flash shows before it paints.
  uint8_t red = 13, green = 18, blue = 32, alpha = 255;
};

struct ShellHooks {
  // Called once, on a thread of its own, as soon as the window exists (the page may still be
  // loading). Bound methods are held back until it returns, so it must store the context in the
  // application object before anything else and must not block for long.
  std::function<void(const Ctx&)> startup;
  // Called on a thread of its own each time the window is about to close; true keeps it open.
  // Empty: the window always closes.
  std::function<bool(const Ctx&)> beforeClose;
  // Whether beforeClose would ask now; for a page that can only ask as it is left (the browser's
  // own leave question), which must know beforehand. Called on any thread, often. Empty: never.
  std::function<bool()> closeAsks;
  // A later start of the launcher while this one runs: its arguments without the program name
  // and its working directory. Called on a thread of its own.
  std::function<void(const std::vector<std::string>&, const std::string&)> secondInstance;
};

// A request path the page files do not answer, and the request's own cancellation.
using OtherRequests = std::function<PageAnswer(const Ctx&, const std::string& path)>;

struct ShellOptions {
  WindowSettings window;
  const Bridge* bridge = nullptr;  // filled before the shell runs; only read afterwards
  OtherRequests otherRequests;
  ShellHooks hooks;
};

}  // namespace quorvane
