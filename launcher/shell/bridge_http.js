// The web shell's transport: calls as POST /bridge/call, events from the EventSource
// /bridge/events, the token taken from the page address; the shell's dialogs shown in the page and
// answered through POST /bridge/answer. What the native window does itself is done here by the
// page: links open in a new tab, the close question is the browser's leave question, and after a
// restart into an update the page loads the new launcher's page from the same address.

// The bridge's token: from the page address, kept for the tab's life, so a reload of the page
// without the query still reaches the bridge.
function bridgeToken() {
  let token = new URLSearchParams(location.search).get("token");
  try {
    if (token) sessionStorage.setItem("quorvane-token", token);
    else token = sessionStorage.getItem("quorvane-token");
  } catch (err) {}
  return token || "";
}

// A question with labelled buttons: the last is the default and Escape dismisses it.
function askInPage(q, reply) {
  const dialog = document.createElement("dialog");
  dialog.setAttribute("data-shell-question", "");
  dialog.style.cssText =
    "max-width:28rem;border:0;border-radius:12px;padding:20px 24px;" +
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
}

// A folder, typed as a path, since a browser cannot hand out local paths.
function chooseFolderInPage(q, reply) {
  const folder = window.prompt(q.title, q.start || "");
  reply(q.id, folder ? folder : null);
}

// A name for this tab, so that the shell sends the links this tab asked for to it alone.
function tabName() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// An address the launcher accepted (OpenWeb checks it), in a new tab that cannot reach this one.
// It arrives while the player's click still lets the page open a tab.
function openInNewTab(payload) {
  let address = null;
  try {
    address = new URL(String(payload && payload.url));
  } catch (err) {
    return;
  }
  if (address.protocol !== "https:" && address.protocol !== "http:") return;
  window.open(address.href, "_blank", "noopener,noreferrer");
}

// The browser's own leave question while the launcher would ask before closing (a download runs);
// the shell says when that changes.
function guardLeaving(quorvaneEvents) {
  let asks = false;
  quorvaneEvents.on("shell:guard", (guard) => {
    asks = Boolean(guard && guard.ask);
  });
  window.addEventListener("beforeunload", (event) => {
    if (!asks) return;
    event.preventDefault();
    event.returnValue = "";
  });
}

// A stream greeted by another launcher than the first one: the one that replaced it after a
// self-update, on the same address and token. Its page may differ, so it is loaded afresh.
function followRestarts(quorvaneEvents) {
  let first = null;
  quorvaneEvents.on("shell:hello", (hello) => {
    const instance = hello && typeof hello.instance === "string" ? hello.instance : "";
    if (first === null) first = instance;
    else if (instance !== first) location.reload();
  });
}

function startBridge(methods) {
  if (bridgeInPlace()) return;
  const token = bridgeToken();
  const tab = tabName();
  const post = (path, body) =>
    fetch(path, {
      method: "POST",
      // The page's own policy (no-referrer) would make the browser send "Origin: null", which the
      // shell refuses as it would a page that hides where it comes from; "origin" names the page
      // without its address, which carries the token.
      referrerPolicy: "origin",
      headers: { "Content-Type": "application/json", "X-Bridge-Token": token, "X-Bridge-Tab": tab },
      body: JSON.stringify(body),
    });
  const send = (method, args) =>
    post("/bridge/call", { method, args })
      .then((r) => r.json())
      .catch(() => ({ error: "server" }));
  const source = new EventSource("/bridge/events?token=" + encodeURIComponent(token) + "&tab=" + tab);
  const listen = (name, dispatch) => {
    source.addEventListener(name, (e) => {
      let payload = null;
      try {
        payload = JSON.parse(e.data);
      } catch (err) {}
      dispatch(name, payload);
    });
  };
  const reply = (id, value) => post("/bridge/answer", { id, answer: value }).catch(() => {});
  installBridge(methods, { send, listen });
  window.quorvaneEvents.on("shell:ask", (q) => askInPage(q, reply));
  window.quorvaneEvents.on("shell:chooseFolder", (q) => chooseFolderInPage(q, reply));
  window.quorvaneEvents.on("shell:openUrl", openInNewTab);
  guardLeaving(window.quorvaneEvents);
  followRestarts(window.quorvaneEvents);
}
