// Drives the launcher's page in Debian's Chromium through playwright-core.
//
// Two ways in:
// - `servePage()` serves launcher/frontend/ on loopback and `openPage(browser, { url, bridge })`
//   injects a scripted stand-in for the window shell's bridge (`window.quorvane` and
//   `window.quorvaneEvents`, as app.js documents them). This is the seam for the page's own
//   formatting and behaviour only.
// - `openPage(browser, { url })` without `bridge` opens any address as it is, such as the one that
//   `quorvane-launcher-web` prints, for tests through the real backend.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const FRONTEND = path.resolve(__dirname, '..', '..', 'launcher', 'frontend');
const WAIT_MS = 15000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// A picture for every /art/ address, so that screenshots show something in the hero, the side
// list and behind the sign-in card. Colours follow the game id.
function artFor(id, file) {
  let hue = 0;
  for (const c of id) hue = (hue * 31 + c.charCodeAt(0)) % 360;
  if (file === 'logo.svg') {
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 90"><text x="0" y="66" font-family="sans-serif" font-size="64" font-weight="800" fill="#fff" letter-spacing="4">${id.toUpperCase()}</text></svg>`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1600 900" preserveAspectRatio="xMidYMid slice">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="hsl(${hue},55%,45%)"/><stop offset="1" stop-color="hsl(${(hue + 70) % 360},60%,18%)"/>
</linearGradient></defs>
<rect width="1600" height="900" fill="url(#g)"/>
<circle cx="1150" cy="300" r="260" fill="hsl(${(hue + 30) % 360},70%,65%)" opacity=".35"/>
<path d="M0 760 L420 430 L760 700 L1100 380 L1600 760 V900 H0Z" fill="hsl(${hue},40%,12%)" opacity=".8"/>
</svg>`;
}

// Serves the page's folder on 127.0.0.1 and a free port. With `art`, every /art/ address answers
// a drawn picture; otherwise /art/ answers 404, as the art route does for a picture it lacks.
async function servePage({ art = false } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const artMatch = /^\/art\/([a-z0-9-]+)\/([A-Za-z0-9._-]+)$/.exec(url.pathname);
    if (artMatch) {
      if (!art) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'image/svg+xml' }).end(artFor(artMatch[1], artMatch[2]));
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(FRONTEND, rel);
    if (!file.startsWith(FRONTEND + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      const type = TYPES[path.extname(file)] || 'application/octet-stream';
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright's launch gives every browser a fresh temporary profile folder (its own
// --user-data-dir), removed again on close.
function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QUORVANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The names of the methods the backend binds, as the build writes them from their one declaration
// (launcher/app/bound_methods.def), from the build folder of QUORVANE_BIN (default build/bin).
const BRIDGE_METHODS = path.resolve(
  process.env.QUORVANE_BIN || path.resolve(__dirname, '..', '..', 'build', 'bin'),
  '..',
  'generated',
  'bridge_methods.json',
);
let boundMethodNames = null;
function boundMethods() {
  if (!boundMethodNames) {
    try {
      boundMethodNames = JSON.parse(fs.readFileSync(BRIDGE_METHODS, 'utf8'));
    } catch (err) {
      throw new Error(`${BRIDGE_METHODS}: the build writes the bridge's method list (${err.message})`);
    }
  }
  return boundMethodNames;
}

// Runs inside the page before its scripts: the stand-in for the shell's bridge. Every method
// answers what `answers[name]` says: `{ result }`, `{ error: code }` (an Error whose message is the
// code, as the shells reject), or `{ pending: true }` (held until the test settles it).
// `options.methods` are the bound methods' names (boundMethods()).
function installFakeBridge(options) {
  const METHODS = options.methods;
  const answers = Object.assign({}, options.answers);
  const calls = [];
  const pending = {};
  const handlers = {};
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const answer = (method, args) => {
    calls.push({ method, args: copy(args) });
    const a = answers[method];
    if (!a) return Promise.resolve(undefined);
    if (a.pending) return new Promise((resolve, reject) => (pending[method] ||= []).push({ resolve, reject }));
    if ('error' in a) return Promise.reject(new Error(a.error));
    return Promise.resolve(copy(a.result));
  };

  window.__fake = {
    calls,
    set(method, a) {
      answers[method] = a;
    },
    emit(name, payload) {
      for (const h of handlers[name] || []) h(payload);
    },
    settle(method, a, which = 0) {
      const waiting = (pending[method] || []).splice(which, 1)[0];
      if (!waiting) throw new Error('no pending call of ' + method);
      if ('error' in a) waiting.reject(new Error(a.error));
      else waiting.resolve(copy(a.result));
    },
    pending(method) {
      return (pending[method] || []).length;
    },
    handlerCount() {
      return Object.values(handlers).reduce((n, list) => n + list.length, 0);
    },
  };

  const methods = {};
  for (const m of METHODS) methods[m] = (...args) => answer(m, args);
  const events = {
    on(name, handler) {
      (handlers[name] ||= []).push(handler);
    },
  };
  const put = (key, object, after) => {
    if (after === undefined || after === null) window[key] = object;
    else setTimeout(() => (window[key] = object), after);
  };
  put('quorvaneEvents', events, options.eventsAfterMs);
  put('quorvane', methods, options.methodsAfterMs);
}

// Node-side handle on the fake bridge of one page.
class FakeBridge {
  constructor(page) {
    this.page = page;
  }

  set(method, answer) {
    return this.page.evaluate(([m, a]) => window.__fake.set(m, a), [method, answer]);
  }

  async calls(method) {
    const all = await this.page.evaluate(() => window.__fake.calls);
    return method ? all.filter((c) => c.method === method).map((c) => c.args) : all;
  }

  // Sends an event and lets the page finish everything it started (answers of the fake bridge
  // and the redraws after them) before returning.
  emit(name, payload) {
    return this.page.evaluate(
      async ([n, p]) => {
        window.__fake.emit(n, p === null ? undefined : p);
        await window.__settle();
      },
      [name, payload === undefined ? null : payload],
    );
  }

  // Answers a pending call: the oldest one, or the one at position `which` among those pending.
  settle(method, answer, which = 0) {
    return this.page.evaluate(
      async ([m, a, w]) => {
        window.__fake.settle(m, a, w);
        await window.__settle();
      },
      [method, answer, which],
    );
  }
}

// Waits for a macrotask through a message port, which the fake clock does not hold back, so that
// every microtask queued by the page (the chained promises of a call and its redraw) has run.
function installSettle() {
  window.__settle = async () => {
    for (let i = 0; i < 3; i++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    }
  };
}

// Opens the page. `bridge` (the options of installFakeBridge) injects the stand-in bridge; leave
// it out to reach a real backend at `url`. `clock: true` installs Playwright's fake clock before
// the page loads, so timers move only when the test moves them.
async function openPage(browser, { url, bridge, locale = 'es-ES', language, clock = false, viewport, userAgent } = {}) {
  const context = await browser.newContext({
    locale,
    viewport: viewport || { width: 1180, height: 720 },
    // The system the page is shown on, where the page names that system's menus.
    ...(userAgent ? { userAgent } : {}),
  });
  context.setDefaultTimeout(WAIT_MS);
  // Before the bridge's script, so that its delayed appearance runs on the fake clock too.
  if (clock) {
    // An installed clock still flows with real time until it is paused.
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
  }
  await context.addInitScript(installSettle);
  if (language !== undefined) {
    // A web view may report no language at all; Chromium's locale option cannot express that.
    await context.addInitScript((tag) => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => tag, configurable: true });
    }, language);
  }
  if (bridge) await context.addInitScript(installFakeBridge, { ...bridge, methods: boundMethods() });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.goto(url);
  return { page, context, errors, bridge: bridge ? new FakeBridge(page) : null };
}

// Waits until `fn` (run in the page) is truthy; fails with `what` after WAIT_MS.
async function waitUntil(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 10 });
  } catch (err) {
    throw new Error(`gave up waiting ${WAIT_MS} ms for ${what}: ${err.message.split('\n')[0]}`);
  }
}

const visibleView = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-view]')].filter((v) => !v.hidden).map((v) => v.dataset.view));

const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);

const isHidden = (page, selector) => page.$eval(selector, (e) => e.hidden);

module.exports = {
  FRONTEND,
  servePage,
  launchBrowser,
  openPage,
  waitUntil,
  visibleView,
  textOf,
  isHidden,
};
