#include "shell/bridge_script.h"

#include "base/json.h"

namespace quorvane {

namespace {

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

constexpr const char* kWebkit = R"js(
  const port = () => window.webkit.messageHandlers.quorvane;
  const send = (method, args) =>
    Promise.resolve()
      .then(() => port().postMessage(JSON.stringify({ method, args })))
      .then((text) => JSON.parse(text), () => ({ error: "server" }));
  const listen = () => {};
  Object.defineProperty(window, "__quorvaneDispatch", { value: dispatch });
)js";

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

constexpr const char* kHttpDialogs = R"js(
  window.quorvaneEvents.on("shell:ask", ask);
  window.quorvaneEvents.on("shell:chooseFolder", chooseFolder);
)js";

}  // namespace

std::string bridgeScript(BridgeTransport transport, const std::vector<std::string>& methods) {
  Json names = Json::array();
  for (const auto& m : methods) names.push_back(m);
  std::string script = kPrologue;
  script += transport == BridgeTransport::webkit ? kWebkit : kHttp;
  // ASCII-only JSON is also a valid JavaScript expression (no raw U+2028 in a literal).
  script += "  const METHODS = " + names.dump(-1, ' ', true) + ";";
  script += kEpilogue;
  if (transport == BridgeTransport::http) script += kHttpDialogs;
  script += "})();\n";
  return script;
}

}  // namespace quorvane
