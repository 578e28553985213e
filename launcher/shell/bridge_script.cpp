/*
 * Turns style sheets into a list of window-drag rules and assembles the JavaScript that gives a
 * page its `window.quorvane` calls and `window.quorvaneEvents` subscriptions. dragRules strips
 * comments, walks the sheet rule by rule, splits selector lists and weighs each selector, then
 * sorts the result weakest first. bridgeScript takes a list of that form, though only the webkit
 * transport puts it into the script. The script is joined from fixed pieces inside one function
 * scope, so their order matters: each piece uses names that earlier ones declare. Nothing is kept
 * on the C++ side between calls; the handler map and the token live in the page.
 */
#include "shell/bridge_script.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/json.h"

namespace quorvane {

namespace {

// ---- the drag rules of a style sheet

std::string_view trim(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r\n\f");
  // Text that is all white space ends here; past this point a non-blank character exists, so
  // find_last_not_of cannot return npos.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n\f") - begin + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string withoutComments(std::string_view css) {
  std::string out;
  for (size_t i = 0; i < css.size();) {
    size_t open = css.find("/*", i);
    if (open == std::string_view::npos) {
      out.append(css.substr(i));
      break;
    }
    out.append(css.substr(i, open - i)).push_back(' ');
    size_t close = css.find("*/", open + 2);
    i = close == std::string_view::npos ? css.size() : close + 2;
  }
  return out;
}

// The closing brace of the block that opens at css[open], nested blocks counted; css.size() when
// the sheet ends first.
size_t blockClose(std::string_view css, size_t open) {
  int depth = 0;
  for (size_t i = open; i < css.size(); ++i) {
    if (css[i] == '{') ++depth;
    // The scan starts on the opening brace itself, so depth is 1 after the first step and returns
    // to 0 only at its partner. In "{a{b}c}" the brace after b brings depth from 2 to 1, and the
    // last one ends the block.
    if (css[i] == '}' && --depth == 0) return i;
  }
  return css.size();
}

// What a rule's declarations make of its elements: drag (true), no-drag (false), or nothing.
std::optional<bool> regionOf(std::string_view declarations) {
  std::optional<bool> region;
  for (size_t start = 0; start < declarations.size();) {
    // npos is the largest size_t, so min turns a missing semicolon into the end of the text and
    // the last declaration needs none.
    size_t end = std::min(declarations.find(';', start), declarations.size());
    std::string_view declaration = declarations.substr(start, end - start);
    start = end + 1;
    size_t colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(declaration.substr(0, colon)));
    std::string value = lower(trim(declaration.substr(colon + 1)));
    // 10 is the length of "!important". The second trim removes the space left before it: "drag
    // !important" becomes "drag " and then "drag".
    if (value.ends_with("!important")) value = std::string(trim(value.substr(0, value.size() - 10)));
    if (name != "app-region" && name != "-webkit-app-region") continue;
    // A later declaration replaces an earlier one, as in CSS. A value that is neither word leaves
    // the earlier result standing.
    if (value == "drag") region = true;
    if (value == "no-drag") region = false;
  }
  return region;
}

// The selectors of a list: split at the commas that stand outside brackets and parentheses.
std::vector<std::string> selectorsOf(std::string_view list) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    // One step past the end a comma is made up, so the last selector is emitted by the same code
    // as the others.
    char c = i < list.size() ? list[i] : ',';
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (c != ',' || depth > 0) continue;
    // Empty parts, as from a trailing comma, are dropped. ":is(a, b), .bar" gives ":is(a, b)" and
    // ".bar", since the first comma is met at depth 1.
    if (auto one = trim(list.substr(start, i - start)); !one.empty()) out.emplace_back(one);
    start = i + 1;
  }
  return out;
}

bool nameChar(char c) {
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters, so non-ASCII names stay in one
  // piece.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Returns the index just past the name that starts at i. A backslash takes the next character with
// it, so in ".a\:b" the scan from 1 runs to 5 and the colon does not start a pseudo-class.
size_t skipName(std::string_view s, size_t i) {
  while (i < s.size() && (nameChar(s[i]) || s[i] == '\\')) i += s[i] == '\\' ? 2 : 1;
  // A backslash as the last character steps one past the end; the clamp keeps the result valid for
  // the callers' substr.
  return std::min(i, s.size());
}

// Returns the index after the parenthesis that matches the one at `open`, or the end of the text
// when it is never closed.
size_t skipParentheses(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

// Selector specificity: ids; classes, attributes and pseudo-classes; types and pseudo-elements.
// The arguments of functional pseudo-classes are not counted, and :where() counts nothing: near
// enough for the page's own sheets, which use neither for their regions.
void countSpecificity(std::string_view sel, int (&out)[3]) {
  // Counts are added to `out`, which is not cleared here, so it must come in as zeros. "#bar
  // .item:hover" ends as {1, 2, 0}: one id, then a class and a pseudo-class.
  for (size_t i = 0; i < sel.size();) {
    char c = sel[i];
    if (c == '#' || c == '.') {
      ++out[c == '#' ? 0 : 1];
      i = skipName(sel, i + 1);
    } else if (c == '[') {
      ++out[1];
      size_t close = sel.find(']', i);
      i = close == std::string_view::npos ? sel.size() : close + 1;
    } else if (c == ':') {
      bool element = i + 1 < sel.size() && sel[i + 1] == ':';
      size_t start = i + (element ? 2 : 1);
      i = skipName(sel, start);
      std::string name = lower(sel.substr(start, i - start));
      // These four names may be written with a single colon and are still pseudo-elements, so they
      // count with the types.
      if (element || name == "before" || name == "after" || name == "first-line" || name == "first-letter") {
        ++out[2];
      } else if (name != "where") {
        ++out[1];
      }
      if (i < sel.size() && sel[i] == '(') i = skipParentheses(sel, i);
    } else if (nameChar(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      ++out[2];
      i = skipName(sel, i);
    } else {
      ++i;  // combinators, '*', white space
    }
  }
}

// Appends the rules in source order, which the sort in dragRules relies on to settle ties. Expects
// text without comments, since a brace or semicolon inside one would be taken as structure.
void collectDragRules(std::string_view css, std::vector<DragRule>& out) {
  for (size_t i = 0; i < css.size();) {
    size_t open = css.find_first_of("{;}", i);
    if (open == std::string_view::npos) break;
    std::string_view prelude = trim(css.substr(i, open - i));
    if (css[open] != '{') {
      i = open + 1;  // a statement such as @import, or a stray brace
      continue;
    }
    size_t close = blockClose(css, open);
    // With "a{b}" open is 1 and close is 3, so the body is the one character at 2. For an unclosed
    // block close is the sheet's size and the body is all that remains.
    std::string_view body = css.substr(open + 1, close - open - 1);
    i = close + 1;
    if (prelude.starts_with('@')) {
      // skipName returns the index after the at-word, so subtracting 1 gives its length: for
      // "@media (…)" it returns 6, and five characters from index 1 are "media".
      std::string name = lower(prelude.substr(1, skipName(prelude, 1) - 1));
      // Conditional groups hold ordinary rules; the rest (@font-face, @keyframes, @page) none.
      if (name == "media" || name == "supports" || name == "layer" || name == "container") collectDragRules(body, out);
      continue;
    }
    std::optional<bool> region = regionOf(body);
    // Only rules that say nothing about regions are left out. A no-drag rule must be kept, as it
    // is what exempts an element inside a draggable one.
    if (!region) continue;
    for (auto& selector : selectorsOf(prelude)) {
      DragRule rule{std::move(selector), *region};
      // Reads rule.selector, not `selector`, whose text has been moved away by now.
      countSpecificity(rule.selector, rule.specificity);
      out.push_back(std::move(rule));
    }
  }
}

// The page side common to both transports. TRANSPORT defines send(method, args), which answers
// a promise of the reply object ({"result": R} or {"error": CODE}), and listen(name), called once
// per event name when the page first subscribes to it.
constexpr const char* kPrologue = R"js((() => {
  "use strict";
  if (window.quorvane && window.quorvaneEvents) return;
  const handlers = new Map();
  const dispatch = (name, payload) => {
    const list = handlers.get(name);
    if (!list) return;
    for (const handler of [...list]) {
      try {
        if (payload === null || payload === undefined) handler();
        else handler(payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const answer = (reply) => {
    if (reply === null || typeof reply !== "object") throw new Error("server");
    if ("error" in reply) throw new Error(String(reply.error));
    return reply.result === undefined ? null : reply.result;
  };
)js";

// Calls go out as JSON text through the webkit message handler. Starting from a resolved promise
// turns a synchronous throw, such as a missing handler, into the "server" error reply. `listen`
// has nothing to do because events come in through `__quorvaneDispatch`, which defineProperty
// leaves read-only and non-enumerable.
constexpr const char* kWebkit = R"js(
  const port = () => window.webkit.messageHandlers.quorvane;
  const send = (method, args) =>
    Promise.resolve()
      .then(() => port().postMessage(JSON.stringify({ method, args })))
      .then((text) => JSON.parse(text), () => ({ error: "server" }));
  const listen = () => {};
  Object.defineProperty(window, "__quorvaneDispatch", { value: dispatch });
)js";

// Calls are POSTs with the token in a header; the event stream carries it in the query because
// EventSource cannot set headers. Event data that fails to parse is dispatched as null, so
// handlers run without an argument. In `ask`, `done` limits each question to one reply, and Escape
// answers with an empty string. `chooseFolder` answers null for a cancelled or empty prompt.
constexpr const char* kHttp = R"js(
  let token = new URLSearchParams(location.search).get("token");
  // Kept for the tab's life, so a reload of the page without the query still reaches the bridge.
  try {
    if (token) sessionStorage.setItem("quorvane-token", token);
    else token = sessionStorage.getItem("quorvane-token");
  } catch (err) {}
  token = token || "";
  const post = (path, body) =>
    fetch(path, {
      method: "POST",
      // The page's own policy (no-referrer) would make the browser send "Origin: null", which the
      // shell refuses as it would a page that hides where it comes from; "origin" names the page
      // without its address, which carries the token.
      referrerPolicy: "origin",
      headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
      body: JSON.stringify(body),
    });
  const send = (method, args) =>
    post("/bridge/call", { method, args })
      .then((r) => r.json())
      .catch(() => ({ error: "server" }));
  const source = new EventSource("/bridge/events?token=" + encodeURIComponent(token));
  const listen = (name) => {
    source.addEventListener(name, (e) => {
      let payload = null;
      try {
        payload = JSON.parse(e.data);
      } catch (err) {}
      dispatch(name, payload);
    });
  };
  const reply = (id, value) => post("/bridge/answer", { id, answer: value }).catch(() => {});
  // The shell's dialogs: a question with labelled buttons (the last is the default and Escape
  // dismisses it) and a folder, typed as a path since a browser cannot hand out local paths.
  const ask = (q) => {
    const dialog = document.createElement("dialog");
    dialog.setAttribute("data-shell-question", "");
    dialog.style.cssText = "max-width:28rem;border:0;border-radius:12px;padding:20px 24px;" +
      "background:#161d31;color:#e8ecf5;font:14px/1.45 system-ui,sans-serif";
    const title = document.createElement("h2");
    title.style.cssText = "margin:0 0 8px;font-size:16px";
    title.textContent = q.title;
    const message = document.createElement("p");
    message.textContent = q.message;
    const row = document.createElement("div");
    row.style.cssText = "display:flex;gap:8px;justify-content:flex-end;margin-top:16px";
    let done = false;
    const finish = (label) => {
      if (done) return;
      done = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      reply(q.id, label);
    };
    (q.buttons || []).forEach((label, i, all) => {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      button.setAttribute("data-shell-answer", label);
      button.autofocus = i === all.length - 1;
      button.addEventListener("click", () => finish(label));
      row.append(button);
    });
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      finish("");
    });
    dialog.append(title, message, row);
    document.body.append(dialog);
    dialog.showModal();
  };
  const chooseFolder = (q) => {
    const folder = window.prompt(q.title, q.start || "");
    reply(q.id, folder ? folder : null);
  };
)js";

// Builds one function per entry of METHODS; its promise rejects with the error code as message
// when the reply has an "error". A name's handler set stays in the map even once emptied, so
// `listen` runs once per name and a later subscription adds no second listener. Being a Set, it
// holds the same function once however often it is added.
constexpr const char* kEpilogue = R"js(
  const api = {};
  for (const name of METHODS) api[name] = (...args) => send(name, args).then(answer);
  window.quorvane = Object.freeze(api);
  window.quorvaneEvents = Object.freeze({
    on(name, handler) {
      if (typeof handler !== "function") throw new TypeError("quorvaneEvents.on: handler must be a function");
      let list = handlers.get(name);
      if (!list) {
        list = new Set();
        handlers.set(name, list);
        listen(name);
      }
      list.add(handler);
      return () => list.delete(handler);
    },
  });
)js";

// The window's drag regions (webkit transport only). REGIONS lists [selector, drag] in cascade
// order; the nearest element with a region of its own decides, as region boxes nest. Captured on
// the document, so it sees the press before the page's own handlers; preventDefault keeps the
// press from starting a text selection, which would go on under the moving window.
constexpr const char* kDragRegions = R"js(
  const INTERACTIVE = "a[href], button, input, select, textarea, label, summary, option, " +
    "[contenteditable]:not([contenteditable='false']), [role='button'], [role='link'], " +
    "[role='menu'], [role='menuitem']";
  const matches = (node, selector) => {
    try {
      return node.matches(selector);
    } catch (err) {
      return false;
    }
  };
  const draggable = (target) => {
    if (target.closest(INTERACTIVE)) return false;
    for (let node = target; node; node = node.parentElement) {
      let region = null;
      for (const [selector, drag] of REGIONS) if (matches(node, selector)) region = drag;
      if (region !== null) return region;
    }
    return false;
  };
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !draggable(e.target)) return;
    e.preventDefault();
    window.webkit.messageHandlers.quorvaneWindow.postMessage("drag");
  }, true);
)js";

// Subscribes through the public object, so this must follow the epilogue that creates it.
constexpr const char* kHttpDialogs = R"js(
  window.quorvaneEvents.on("shell:ask", ask);
  window.quorvaneEvents.on("shell:chooseFolder", chooseFolder);
)js";

}  // namespace

std::vector<DragRule> dragRules(std::string_view css) {
  std::vector<DragRule> rules;
  collectDragRules(withoutComments(css), rules);
  // The cascade: higher specificity wins, then the later rule.
  std::stable_sort(rules.begin(), rules.end(), [](const DragRule& a, const DragRule& b) {
    // Compares ids first, then classes, then types, so {1, 0, 0} sorts after {0, 3, 0}. Weakest
    // first is the order the page script needs: it goes through the whole list and the last match
    // overwrites the others. The sort must be stable to keep equal rules in source order.
    return std::lexicographical_compare(a.specificity, a.specificity + 3, b.specificity, b.specificity + 3);
  });
  return rules;
}

std::string bridgeScript(BridgeTransport transport, const std::vector<std::string>& methods,
                         const std::vector<DragRule>& regions) {
  Json names = Json::array();
  for (const auto& m : methods) names.push_back(m);
  std::string script = kPrologue;
  script += transport == BridgeTransport::webkit ? kWebkit : kHttp;
  // ASCII-only JSON is also a valid JavaScript expression (no raw U+2028 in a literal).
  script += "  const METHODS = " + names.dump(-1, ' ', true) + ";";
  // Uses `handlers` and `answer` from the prologue, `send` and `listen` from the transport, and
  // METHODS, so it comes after all of them.
  script += kEpilogue;
  if (transport == BridgeTransport::webkit) {
    Json list = Json::array();
    // An explicit array makes each entry a pair such as [".bar", true], which the page script
    // destructures.
    for (const auto& r : regions) list.push_back(Json::array({r.selector, r.drag}));
    // Selectors are taken from style sheet bytes and may not be valid UTF-8, on which a plain dump
    // throws; `replace` substitutes the bad bytes instead.
    script += "  const REGIONS = " + list.dump(-1, ' ', true, Json::error_handler_t::replace) + ";";
    script += kDragRegions;
  }
  if (transport == BridgeTransport::http) script += kHttpDialogs;
  // Closes and calls the function that the prologue opens.
  script += "})();\n";
  return script;
}

}  // namespace quorvane
