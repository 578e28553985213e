#include "shell/browser_window.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "store/state.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How often the watch looks at the browser's process: the launcher ends within this of the
// window's closing.
constexpr std::chrono::milliseconds kLookEvery{250};

// Whether `process` has ended (reaped then), without waiting for it. One that cannot be waited
// for counts as ended: nothing would ever tell otherwise.
bool hasEnded(Process& process) {
  static const Ctx kNoWait = [] {
    Ctx ctx = Context::background();
    ctx->cancel();
    return ctx;
  }();
  auto code = process.wait(kNoWait);
  return code.has_value() || !is(code.error(), ErrorKind::cancelled);
}

}  // namespace

fs::path browserProfile() {
  if (auto local = localAppData()) return *local / kConfigFolderName / "navegador";
  return configDir() / "navegador";
}

std::vector<std::string> appWindowArguments(const std::string& start, const fs::path& profile,
                                            const WindowSettings& window) {
  return {
      "--app=" + start,
      "--user-data-dir=" + utf8FromPath(profile),
      "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
      // A fresh profile would greet the player with the browser's own first-run pages.
      "--no-first-run",
      "--no-default-browser-check",
  };
}

bool windowClosed(const WindowFacts& facts) {
  const bool pageGone = facts.everConnected && facts.pages == 0 && facts.sinceLastPage >= kPageGoneAfter;
  // A browser may stay in the background once its last window has closed.
  if (facts.browserRunning) return facts.pageShown && pageGone;
  if (facts.pageShown) return true;
  if (facts.pages > 0) return false;
  if (facts.everConnected) return pageGone;
  return facts.sinceOpened >= kFirstPageWithin;
}

struct BrowserWindow::Impl {
  explicit Impl(WindowSettings s) : settings(s) {}

  const WindowSettings settings;
  std::function<void()> closed;  // set once, with the address

  std::mutex mu;
  std::condition_variable_any wake;
  std::string address;  // empty until the page is served
  bool raise = false;   // a later start asked for the window
  std::string adopted;  // the page already open in a window that this launcher did not start
  bool browserRunning = false;
  bool pageShown = false;
  size_t pages = 0;
  bool everConnected = false;
  Clock::time_point opened;
  Clock::time_point lastPageLeft;

  // Only the watch's thread touches these.
  std::optional<fs::path> program;
  std::vector<std::string> arguments;
  std::optional<Process> browser;
  std::vector<Process> helpers;  // later starts of the browser, and the default browser's opener

  // Last: joined before the rest goes.
  std::jthread watch;

  void run(const std::stop_token& stop) {
    if (adopted == address) {
      std::lock_guard lock(mu);
      opened = Clock::now();
      everConnected = pages > 0;
    } else {
      show();
    }
    for (;;) {
      bool raiseNow = false;
      {
        std::unique_lock lock(mu);
        wake.wait_for(lock, stop, kLookEvery, [&] { return raise; });
        if (stop.stop_requested()) return;
        raiseNow = std::exchange(raise, false);
      }
      look();
      if (raiseNow) bringBack();
      if (windowClosed(facts())) {
        logf("ventana: la ventana se ha cerrado, el launcher termina");
        closed();
        return;
      }
    }
  }

  // Opens the window: the installed browser in app mode, else the default browser.
  void show() {
    {
      std::lock_guard lock(mu);
      opened = Clock::now();
      everConnected = pages > 0;
    }
    const fs::path profile = browserProfile();
    // The browser makes a missing profile folder itself; the start page needs it first on Linux.
    if (auto made = createFolders(profile); !made) logf("ventana: %s", made.error().message().c_str());
    auto start = startAddress(address, profile);
    if (!start) {
      logf("ventana: %s", start.error().message().c_str());
      return;
    }
    program = installedBrowser();
    if (!program || !startBrowser(profile, *start)) openDefault(*start);
  }

  bool startBrowser(const fs::path& profile, const std::string& start) {
    arguments = appWindowArguments(start, profile, settings);
    {
      // Running before it starts: its page may connect before startProcess returns.
      std::lock_guard lock(mu);
      browserRunning = true;
      pageShown = false;
    }
    auto started = startProcess(*program, arguments, profile);
    if (!started) {
      logf("ventana: %s", started.error().message().c_str());
      std::lock_guard lock(mu);
      browserRunning = false;
      return false;
    }
    logf("ventana: %s", utf8FromPath(*program).c_str());
    browser = std::move(*started);
    return true;
  }

  void openDefault(const std::string& start) {
    logf("ventana: no hay un navegador basado en Chromium, se abre el navegador predeterminado");
    if (auto opener = openInDefaultBrowser(start); !opener) {
      logf("ventana: %s", opener.error().message().c_str());
    } else if (*opener) {
      helpers.push_back(std::move(**opener));
    }
  }

  // Reaps what has ended.
  void look() {
    std::erase_if(helpers, hasEnded);
    if (!browser || !hasEnded(*browser)) return;
    browser.reset();
    std::lock_guard lock(mu);
    browserRunning = false;
  }

  // A later start: the window to the front if the browser still shows it; else started again,
  // which the browser hands to the window it runs (a new window of the page), or a new window.
  void bringBack() {
    if (!browser) {
      show();
      return;
    }
    if (raiseWindowsOf(browser->pid())) return;
    if (auto again = startProcess(*program, arguments, browserProfile())) helpers.push_back(std::move(*again));
  }

  WindowFacts facts() {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    return WindowFacts{.browserRunning = browserRunning,
                       .pageShown = pageShown,
                       .pages = pages,
                       .everConnected = everConnected,
                       .sinceLastPage = now - lastPageLeft,
                       .sinceOpened = now - opened};
  }
};

BrowserWindow::BrowserWindow(WindowSettings settings) : impl_(std::make_unique<Impl>(settings)) {
  allowForegroundHandOver();
}

BrowserWindow::~BrowserWindow() {
  if (impl_->watch.joinable()) {
    impl_->watch.request_stop();
    impl_->watch.join();
  }
}

void BrowserWindow::adoptOpenPage(const std::string& address) {
  std::lock_guard lock(impl_->mu);
  impl_->adopted = address;
}

void BrowserWindow::open(const std::string& address, std::function<void()> closed) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->address.empty() || address.empty()) return;
  impl_->address = address;
  impl_->closed = std::move(closed);
  impl_->watch = std::jthread([s = impl_.get()](const std::stop_token& stop) { s->run(stop); });
}

void BrowserWindow::pagesConnected(size_t count) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (count > 0) {
    s.everConnected = true;
    if (s.browserRunning) s.pageShown = true;
  } else if (s.pages > 0) {
    s.lastPageLeft = Clock::now();
  }
  s.pages = count;
}

void BrowserWindow::bringForward() {
  std::lock_guard lock(impl_->mu);
  impl_->raise = true;
  impl_->wake.notify_all();
}

}  // namespace quorvane
