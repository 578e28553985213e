// A window of its own for the web shell's page (browser_window.h): the shell tells it where the
// page is served, how many pages are connected, and when a later start asks for the window.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quorvane {

class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Once, as soon as the page is served at `address` (its token included). `closed` ends the
  // shell without a question (the page asked its own before the window went); the window calls
  // it once, on a thread of its own, when it has closed.
  virtual void open(const std::string& address, std::function<void()> closed) = 0;
  // The number of pages connected to the shell (open event streams) changed to `count`.
  virtual void pagesConnected(size_t count) = 0;
  // A later start of the launcher asked for the window.
  virtual void bringForward() = 0;
};

}  // namespace quorvane
