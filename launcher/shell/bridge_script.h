// The script that puts the page bridge in place before the page's own scripts run:
//   window.quorvane.<Method>(...args)  -> Promise of the method's JSON result; a failed method
//                                         rejects with new Error(code)
//   window.quorvaneEvents.on(name, handler) -> handler(payload), or handler() for an event
//                                         without payload; answers a function that unsubscribes
// Both shells share the page side; only the transport differs.
#pragma once

#include <string>
#include <vector>

namespace quorvane {

enum class BridgeTransport {
  // WebKitGTK: calls through window.webkit.messageHandlers.quorvane (promise-returning), events
  // through window.__quorvaneDispatch, which the GTK shell calls with evaluate_javascript.
  webkit,
  // The web shell: calls as POST /bridge/call, events from the EventSource /bridge/events, the
  // token taken from the page address; dialogs shown in the page and answered through
  // POST /bridge/answer.
  http,
};

[[nodiscard]] std::string bridgeScript(BridgeTransport transport, const std::vector<std::string>& methods);

// The name of the script message handler of the webkit transport.
inline constexpr const char* kMessageHandler = "quorvane";

}  // namespace quorvane
