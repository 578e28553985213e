// The script that puts the page bridge in place before the page's own scripts run:
//   window.quorvane.<Method>(...args)  -> Promise of the method's JSON result; a failed method
//                                         rejects with new Error(code)
//   window.quorvaneEvents.on(name, handler) -> handler(payload), or handler() for an event
//                                         without payload; answers a function that unsubscribes
// Both shells share the page side; only the transport differs.
#pragma once

#include <string>
#include <string_view>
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

// A style rule that marks window drag regions: one selector of its list, and whether the
// elements it matches move the window ("app-region: drag") or not ("no-drag"). `specificity` is
// the selector's (ids, classes, types), for the cascade among rules matching the same element.
struct DragRule {
  std::string selector;
  bool drag = false;
  int specificity[3] = {0, 0, 0};
};

// The drag rules of a style sheet, in the order of the cascade: for an element that several
// match, the last one wins. Reads "app-region" and "-webkit-app-region" (the last declaration of
// a rule counts); rules inside @media and @supports count whatever their condition, those of other
// at-rules (@font-face, @keyframes) are skipped.
[[nodiscard]] std::vector<DragRule> dragRules(std::string_view css);

// `regions` serve the webkit transport: a primary-button press on an element in a drag region
// that is not an interactive element (a link, a button, a form field, a menu) asks the shell,
// through the message handler kWindowHandler, to start moving the window. WebKitGTK drops the
// app-region property from the page's styles, so the page cannot read it from computed style.
[[nodiscard]] std::string bridgeScript(BridgeTransport transport, const std::vector<std::string>& methods,
                                       const std::vector<DragRule>& regions = {});

// The name of the script message handler of the webkit transport.
inline constexpr const char* kMessageHandler = "quorvane";
// The webkit transport's handler for the window itself: the message "drag" starts a move.
inline constexpr const char* kWindowHandler = "quorvaneWindow";

}  // namespace quorvane
