// The page side of the bridge, common to both shells (see README.md beside this file):
//   window.quorvane.<Method>(...args)  -> Promise of the method's JSON result; a failed method
//                                         rejects with new Error(code)
//   window.quorvaneEvents.on(name, handler) -> handler(payload), or handler() for an event
//                                         without payload; answers a function that unsubscribes
//
// The build puts this file and one transport (bridge_webkit.js or bridge_http.js) into one
// function scope, in strict mode, followed by the transport's startBridge call with the bound
// method names (bridge_script.cmake); nothing of it is left in the page's global scope but the
// two objects above.

// The bridge already in place: a page that runs its scripts again keeps the first one.
function bridgeInPlace() {
  return Boolean(window.quorvane && window.quorvaneEvents);
}

// Puts the two objects in place over `transport`:
//   send(method, args)      -> Promise of the reply object ({"result": R} or {"error": CODE})
//   listen(name, dispatch)  called once per event name, when the page first subscribes to it;
//                           dispatch(name, payload) hands an event to the page's handlers.
// Answers dispatch, for a transport that is handed its events from outside.
function installBridge(methods, transport) {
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
  const api = {};
  for (const name of methods) api[name] = (...args) => transport.send(name, args).then(answer);
  window.quorvane = Object.freeze(api);
  window.quorvaneEvents = Object.freeze({
    on(name, handler) {
      if (typeof handler !== "function") throw new TypeError("quorvaneEvents.on: handler must be a function");
      let list = handlers.get(name);
      if (!list) {
        list = new Set();
        handlers.set(name, list);
        transport.listen(name, dispatch);
      }
      list.add(handler);
      return () => list.delete(handler);
    },
  });
  return dispatch;
}
