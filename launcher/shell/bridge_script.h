// The page bridge's script of each shell, put in place before the page's own scripts run. The
// build makes each from bridge_core.js and the shell's transport (bridge_webkit.js,
// bridge_http.js), with the bound method names and, for the native window, the page's drag
// regions filled in (bridge_script.cmake); README.md beside this file says what the page gets.
#pragma once

#include <string_view>

namespace quorvane {

// The native window's (WebKitGTK): calls through the message handler kMessageHandler, events
// through window.__quorvaneDispatch; a primary-button press in a drag region that is not an
// interactive element (a link, a button, a form field, a menu) asks the shell, through the
// message handler kWindowHandler, to start moving the window.
[[nodiscard]] std::string_view webkitBridgeScript();

// The web shell's: calls as POST /bridge/call, events from the EventSource /bridge/events, the
// token taken from the page address; dialogs shown in the page and answered through
// POST /bridge/answer.
[[nodiscard]] std::string_view httpBridgeScript();

// The name of the script message handler of the native window's bridge.
inline constexpr const char* kMessageHandler = "quorvane";
// The native window's handler for the window itself: the message "drag" starts a move.
inline constexpr const char* kWindowHandler = "quorvaneWindow";

}  // namespace quorvane
