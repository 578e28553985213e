// The web shell: the same page and bridge, served over loopback HTTP to any browser.
//
//   quorvane-launcher-web [--listen HOST:PORT]   (default 127.0.0.1 and a free port)
//
// The first line on standard output is the page address http://HOST:PORT/?token=TOKEN, with a
// fresh random token per start. The bridge routes (README.md beside this file lists them) answer
// only with that token and only to requests addressed to the loopback address and port (a page
// of another site that rebinds its name to 127.0.0.1 is refused). The shell never listens on
// anything but a loopback address.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "shell/page_window.h"
#include "shell/shell_options.h"
#include "shell/web_restart.h"

namespace quorvane {

struct ListenAddress {
  std::string host;  // numeric: "127.0.0.1" or "::1"
  int port = 0;      // 0: a free port
  // The Host header a browser sends for this address: "127.0.0.1:8080", "[::1]:8080".
  [[nodiscard]] std::string authority(int boundPort) const;
};

// "HOST:PORT" or "[IPV6]:PORT"; "localhost" reads as 127.0.0.1. Any address outside 127.0.0.0/8
// and ::1 is refused.
[[nodiscard]] Result<ListenAddress> parseListen(const std::string& text);

class WebShell final : public Shell {
 public:
  explicit WebShell(ShellOptions options);
  ~WebShell() override;
  // Handlers of the HTTP server hold this object's address: it is neither copied nor moved.
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // What the launcher replacing this one after a self-update keeps: options of this program (say
  // --memory-credentials) and, when only this process holds the sign-in, a way to read it. Given
  // before run().
  struct Kept {
    std::vector<std::string> options;
    std::function<std::optional<std::string>()> session;
  };
  void keepOnRestart(Kept kept);
  // This shell replaces one that restarted into its update: it serves at that address when the
  // address is free (else as run() is told) and answers that token, so the open page carries on.
  // Given before run().
  void carryOn(CarriedShell carried);

  // Serves until quit() or SIGINT/SIGTERM; answers the exit status. When a web shell already
  // runs for this configuration folder, hands `args` (without the program name) and `cwd` to it
  // and answers 0 at once. Fails when the address cannot be used. With a `window`, the page is
  // shown in it: it learns the address, the pages connected and the later starts until run ends.
  [[nodiscard]] Result<int> run(const ListenAddress& listen, const std::vector<std::string>& args,
                                const std::string& cwd, std::ostream& out, PageWindow* window = nullptr);

  // Shell. Dialogs reach the browser as the events "shell:ask" and "shell:chooseFolder" and
  // wait for POST /bridge/answer; with no browser listening they answer as dismissed at once.
  // openUrl is logged and sent as "shell:openUrl" to the tab whose bridge call asked for it (to
  // every tab when none did), whose bridge script opens it in a new tab; showWindow sends
  // "shell:focus" and brings the window forward. quit() closes as the window does: the before-close
  // hook first, on a worker.
  void emit(const std::string& event, const Json& payload) override;
  std::string ask(const std::string& title, const std::string& message,
                  const std::vector<std::string>& buttons) override;
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override;
  void openUrl(const std::string& url) override;
  void showWindow() override;
  void quit() override;
  // Its own options and the sign-in it would lose (keepOnRestart), and the address and token.
  [[nodiscard]] StartWith restartWith() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
