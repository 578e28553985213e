// The native window's transport (WebKitGTK): calls through the promise-returning message handler
// window.webkit.messageHandlers.quorvane, events through window.__quorvaneDispatch, which the
// shell calls with evaluate_javascript; and the window's drag regions.

// The elements that never move the window, whatever region holds them.
const INTERACTIVE =
  "a[href], button, input, select, textarea, label, summary, option, " +
  "[contenteditable]:not([contenteditable='false']), [role='button'], [role='link'], " +
  "[role='menu'], [role='menuitem']";

// `regions` lists [selector, drag] in cascade order (the build reads them from the page's style
// sheets: WebKitGTK drops the app-region property, so the page cannot read it from computed
// style). The nearest element with a region of its own decides, as region boxes nest. Captured
// on the document, so it sees the press before the page's own handlers; preventDefault keeps the
// press from starting a text selection, which would go on under the moving window.
function watchDragRegions(regions) {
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
      for (const [selector, drag] of regions) if (matches(node, selector)) region = drag;
      if (region !== null) return region;
    }
    return false;
  };
  document.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0 || !(e.target instanceof Element) || !draggable(e.target)) return;
      e.preventDefault();
      window.webkit.messageHandlers.quorvaneWindow.postMessage("drag");
    },
    true,
  );
}

function startBridge(methods, regions) {
  if (bridgeInPlace()) return;
  const port = () => window.webkit.messageHandlers.quorvane;
  const send = (method, args) =>
    Promise.resolve()
      .then(() => port().postMessage(JSON.stringify({ method, args })))
      .then(
        (text) => JSON.parse(text),
        () => ({ error: "server" }),
      );
  const dispatch = installBridge(methods, { send, listen: () => {} });
  Object.defineProperty(window, "__quorvaneDispatch", { value: dispatch });
  watchDragRegions(regions);
}
