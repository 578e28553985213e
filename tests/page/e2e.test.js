// The page through the real backend: the web shell's page in Chromium, the launcher's App behind
// it, and the stand-in service behind that. Each test runs on its own service and shell (see
// e2e.js), so what one test installs or signs in never leaks into another.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, waitUntil, visibleView, textOf } = require('./harness');
const { isWindows, localPath, missingBinaries, shellPath, startStack, trialShell } = require('./e2e');

const DEMO = { email: 'demo@quorvane.test', password: 'demo1234' };
const WAIT_MS = 20000;

const env = {};

// A stack stopped when the test ends, whatever its outcome.
async function stackFor(t, options) {
  const stack = await startStack(options);
  t.after(() => stack.stop());
  return stack;
}

// Opens the shell's page and waits until it has left the boot view.
async function open(t, stack, locale = 'es-ES') {
  const opened = await openPage(env.browser, { url: stack.url, locale });
  t.after(async () => {
    const errors = opened.errors.map(String);
    await opened.context.close();
    if (errors.length) throw new Error('errors in the page: ' + errors.join('; '));
  });
  await waitUntil(opened.page, 'the page to leave the boot view', () =>
    document.querySelector('[data-view="boot"]').hidden,
  );
  return opened.page;
}

// Waits until `fn(panel)` holds for the game panel as read by readPanel; the failure names the
// last panel seen, which is what tells a wrong status from a slow one.
async function waitPanel(page, what, fn) {
  const deadline = Date.now() + WAIT_MS;
  let last;
  for (;;) {
    last = await readPanel(page);
    if (fn(last)) return last;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}; the panel: ${JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const readPanel = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const bar = q('[data-progress]');
    return {
      chosen: q('[data-games] [aria-current="true"]')?.getAttribute('aria-label') ?? null,
      action: q('[data-action]').textContent,
      disabled: q('[data-action]').disabled,
      status: q('[data-status]').textContent,
      detail: q('[data-detail]').textContent,
      bar: bar.hidden ? null : q('[data-progress-bar]').style.width,
      toast: q('[data-toast]').hidden ? '' : q('[data-toast]').textContent,
    };
  });

async function signIn(page, { email, password }) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('[data-login-submit]');
}

async function signInToLibrary(page) {
  await signIn(page, DEMO);
  await waitUntil(page, 'the library', () => document.querySelectorAll('[data-games] button').length > 0);
}

const choose = (page, name) => page.click(`[data-games] button[aria-label="${name}"]`);

// Installs `name` from its action button and waits until it can be played.
async function install(page, name) {
  await choose(page, name);
  await waitPanel(page, `${name} chosen`, (p) => p.chosen === name && p.action === 'Instalar');
  await page.click('[data-action]');
  return waitPanel(page, `${name} installed`, (p) => p.action === 'Jugar' || p.toast !== '');
}

// The text of a file once it exists, within WAIT_MS.
async function waitForFile(file) {
  const deadline = Date.now() + WAIT_MS;
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${file}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return fs.readFileSync(file, 'utf8');
}

const skip = missingBinaries();

// Each test has its own service and shell, and spends most of its time waiting on them (a download
// at the development speed limit, the backend's periods), so three run at once. Not under wine,
// where shells started side by side in one prefix fail to start.
describe('the page through the real backend', { skip: skip || false, concurrency: isWindows ? 1 : 3 }, () => {
  before(async () => {
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
  });

  test('signing in: refusals on the form, then the library with every sample game', async (t) => {
    const stack = await stackFor(t);
    const page = await open(t, stack);
    assert.deepEqual(await visibleView(page), ['login']);

    // Records every state the button passes through: "Entrando…" lasts only while the call is
    // pending, too briefly to poll for.
    await page.evaluate(() => {
      const button = document.querySelector('[data-login-submit]');
      window.__buttonStates = [];
      new MutationObserver(() => {
        window.__buttonStates.push({ text: button.textContent, disabled: button.disabled });
      }).observe(button, { childList: true, characterData: true, subtree: true, attributes: true });
    });

    const refusals = [
      [{ email: DEMO.email, password: 'demo12345' }, 'El correo o la contraseña no son correctos.'],
      [{ email: 'nadie@quorvane.test', password: 'demo1234' }, 'El correo o la contraseña no son correctos.'],
      [{ email: 'baneada@quorvane.test', password: 'baneada1234' }, 'Esta cuenta está suspendida.'],
    ];
    for (const [form, message] of refusals) {
      await page.evaluate(() => {
        window.__buttonStates.length = 0;
      });
      await signIn(page, form);
      await waitUntil(page, `the message "${message}"`, (m) => document.querySelector('[data-login-error]').textContent === m, message);
      const seen = await page.evaluate(() => ({
        states: window.__buttonStates,
        button: document.querySelector('[data-login-submit]').textContent,
        disabled: document.querySelector('[data-login-submit]').disabled,
        password: document.querySelector('#password').value,
        view: [...document.querySelectorAll('[data-view]')].filter((v) => !v.hidden).map((v) => v.dataset.view),
      }));
      assert.ok(
        seen.states.some((s) => s.text === 'Entrando…' && s.disabled),
        `the button never read "Entrando…" while disabled: ${JSON.stringify(seen.states)}`,
      );
      // The form stays filled for another try, and the button is back.
      assert.deepEqual(
        { button: seen.button, disabled: seen.disabled, password: seen.password, view: seen.view },
        { button: 'Iniciar sesión', disabled: false, password: form.password, view: ['login'] },
        JSON.stringify(form),
      );
    }

    await signInToLibrary(page);
    assert.deepEqual(await visibleView(page), ['main']);
    assert.equal(await textOf(page, '[data-acct-email]'), DEMO.email);
    const tiles = await page.$$eval('[data-games] button', (bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(tiles, ['Tessaly', 'Bruma', 'Orilla', 'Vigía', 'Ceniza', 'Ámbar']);

    // What the catalogue says of each game for this account, drawn from the backend's statuses.
    const rows = [
      ['Tessaly', { action: 'Instalar', disabled: false, status: /^Versión 1\.0\.0 · \d+ (KB|MB)$/ }],
      ['Bruma', { action: 'Instalar', disabled: false, status: /^Versión 1\.0\.0 · / }],
      ['Orilla', { action: 'Instalar', disabled: false, status: /^Versión 1\.0\.0 · / }],
      ['Vigía', { action: 'Comprar · 12,99 €', disabled: false, status: /^Vigía todavía no está en tu cuenta\.$/ }],
      ['Ámbar', { action: 'Instalar', disabled: false, status: /^Versión 1\.0\.0 · / }],
      ['Ceniza', { action: 'No disponible', disabled: true, status: /^Todavía no hay versión de Ceniza para Windows\.$/ }],
    ];
    for (const [name, want] of rows) {
      await choose(page, name);
      const panel = await waitPanel(page, `${name} chosen`, (p) => p.chosen === name);
      assert.equal(panel.action, want.action, name);
      assert.equal(panel.disabled, want.disabled, name);
      assert.match(panel.status, want.status, name);
    }
    assert.equal(await textOf(page, '[data-notes-text]'), 'Ceniza llegará a Windows en primavera.');
  });

  test('installing from the button draws the download, pauses, resumes and ends ready to play', async (t) => {
    // Slow enough that the pause lands in the middle of the download.
    const stack = await stackFor(t, { shellEnv: { QUORVANE_DEV_LIMIT_MB: '0.3' } });
    const page = await open(t, stack);
    await signInToLibrary(page);
    await choose(page, 'Bruma');
    await waitPanel(page, 'Bruma chosen', (p) => p.chosen === 'Bruma' && p.action === 'Instalar');
    await page.click('[data-action]');

    const downloading = await waitPanel(
      page,
      'a drawn download',
      // Far enough in that the largest file has a part on disk worth resuming from.
      (p) => p.action === 'Pausar' && /^Descargando · ([4-9]\d) %$/.test(p.status) && p.bar !== null && p.detail !== '',
    );
    assert.equal(downloading.bar, downloading.status.replace(/^Descargando · (\d+) %$/, '$1%'));
    assert.match(downloading.detail, /^\d+ (KB|MB) de \d+ (KB|MB)( · \d+ KB\/s)?( · quedan .+)?$/);

    await page.click('[data-action]');
    const paused = await waitPanel(page, 'the paused download', (p) => p.action === 'Reanudar');
    assert.deepEqual(
      { status: paused.status, detail: paused.detail, toast: paused.toast },
      { status: 'Descarga en pausa.', detail: 'Seguirá donde se quedó.', toast: '' },
    );
    assert.equal(await page.$eval('[data-progress]', (e) => !e.hidden && e.classList.contains('is-paused')), true);

    await fetch(stack.base + '/dev/requests', { method: 'DELETE', signal: AbortSignal.timeout(5000) });
    await page.click('[data-action]');
    const done = await waitPanel(page, 'Bruma ready to play', (p) => p.action === 'Jugar' || p.toast !== '');
    assert.deepEqual(
      { action: done.action, status: done.status, detail: done.detail, bar: done.bar, toast: done.toast },
      { action: 'Jugar', status: 'Listo para jugar', detail: 'Versión 1.0.0', bar: null, toast: '' },
    );
    // Resuming carries on from the bytes already on disk instead of fetching the file again.
    const { requests } = await (await fetch(stack.base + '/dev/requests', { signal: AbortSignal.timeout(5000) })).json();
    const files = requests.filter((r) => r.path.startsWith('/files/'));
    const ranged = files.filter((r) => /^bytes=[1-9]\d*-$/.test(r.range));
    assert.ok(ranged.length > 0, `no file was resumed: ${JSON.stringify(files)}`);
    for (const r of ranged) {
      assert.ok(!files.some((w) => w.path === r.path && w.range === ''), `${r.path} fetched whole again after resuming`);
    }
    const menu = await page.$$eval('[data-menu-panel="game"] [data-do]', (bs) => bs.filter((b) => !b.disabled).map((b) => b.dataset.do));
    assert.deepEqual(menu, ['folder', 'move', 'repair', 'uninstall']);
  });

  test('leaving the page while a download runs asks first; once it is paused the page just goes', async (t) => {
    const stack = await stackFor(t, { shellEnv: { QUORVANE_DEV_LIMIT_MB: '0.3' } });
    const page = await open(t, stack);
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.type());
      dialog.dismiss().catch(() => {});
    });
    await signInToLibrary(page);
    await choose(page, 'Bruma');
    await waitPanel(page, 'Bruma chosen', (p) => p.chosen === 'Bruma' && p.action === 'Instalar');
    await page.click('[data-action]');
    await waitPanel(page, 'a drawn download', (p) => p.action === 'Pausar' && /^Descargando · \d+ %$/.test(p.status));

    // Dismissing the browser's question ("stay") keeps the page and the download.
    await page.close({ runBeforeUnload: true });
    const deadline = Date.now() + WAIT_MS;
    while (dialogs.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.deepEqual(dialogs, ['beforeunload']);
    assert.equal(page.isClosed(), false);
    await waitPanel(page, 'the download going on', (p) => p.action === 'Pausar');

    await page.click('[data-action]');
    await waitPanel(page, 'the paused download', (p) => p.action === 'Reanudar');
    const closed = page.waitForEvent('close', { timeout: WAIT_MS });
    await page.close({ runBeforeUnload: true });
    await closed;
    assert.deepEqual(dialogs, ['beforeunload'], 'asked again with nothing running');
  });

  test('links open the accepted address in a new tab of their own, once, from the tab clicked', async (t) => {
    const stack = await stackFor(t);
    const page = await open(t, stack);
    await signInToLibrary(page);

    // Two tabs show the launcher: each link opens once, from the tab that was clicked. The tabs
    // take turns, so a link sent to the wrong tab too would show before the next one.
    const other = await open(t, stack);
    const opened = [];
    page.context().on('page', (p) => opened.push(p));
    other.context().on('page', (p) => opened.push(p));
    const site = `${stack.base}/juegos/bruma`;
    const links = [
      [page, ['[data-menu="acct"]', '[data-web="/es/account/"]'], `${stack.base}/es/account/`],
      [other, ['[data-games] button[aria-label="Bruma"]', '[data-site="/wiki/"]'], `${site}/wiki/`],
      [page, ['[data-games] button[aria-label="Bruma"]', '[data-site="/foro/"]'], `${site}/foro/`],
    ];
    // Refused by the launcher: another site, a host that only ends like the service's.
    await page.evaluate(() => window.quorvane.OpenWeb('https://evil.test/'));
    await page.evaluate((base) => window.quorvane.OpenWeb(base.replace('127.0.0.1', 'x127.0.0.1')), stack.base);
    const seen = [];
    for (const [tab, clicks, address] of links) {
      for (const selector of clicks) await tab.click(selector);
      const deadline = Date.now() + WAIT_MS;
      while (opened.length <= seen.length && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
      const fresh = opened[seen.length];
      assert.ok(fresh, `no new tab for ${address}`);
      await fresh.waitForURL((url) => url.href !== 'about:blank', { timeout: WAIT_MS, waitUntil: 'commit' });
      seen.push(fresh.url());
      assert.equal(await fresh.evaluate(() => window.opener), null, 'the new tab can reach the launcher');
    }
    assert.deepEqual(seen, links.map(([, , address]) => address));
    assert.equal(opened.length, links.length);
  });

  test('a folder the system cannot show says where it is', { skip: isWindows && 'xdg-open is the Linux opener' }, async (t) => {
    // An opener that finds no file manager, as on a machine without a desktop.
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-opener-'));
    t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
    const asked = path.join(bin, 'asked.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$1" > '${asked}'\necho "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`,
      { mode: 0o755 });
    const stack = await stackFor(t, { shellEnv: { PATH: `${bin}:${process.env.PATH}` } });
    const page = await open(t, stack);
    await signInToLibrary(page);
    await install(page, 'Bruma');
    await page.click('[data-menu="game"]');
    await page.click('[data-menu-panel="game"] [data-do="folder"]');
    await waitUntil(page, 'a message', () => !document.querySelector('[data-toast]').hidden);
    const dir = await page.evaluate(() => window.quorvane.Library().then((l) => l.find((g) => g.id === 'bruma').dir));
    assert.equal(await textOf(page, '[data-toast]'),
      `No se pudo abrir la carpeta en el explorador de archivos. La carpeta es ${dir}.`);
    assert.equal(await waitForFile(asked), `${dir}\n`);
  });

  test('uninstalling from the game menu asks first; Escape keeps the game, confirming removes it', async (t) => {
    const stack = await stackFor(t);
    const page = await open(t, stack);
    await signInToLibrary(page);
    const installed = await install(page, 'Bruma');
    assert.equal(installed.toast, '');

    const openDialog = async () => {
      await page.click('[data-menu="game"]');
      await page.click('[data-do="uninstall"]');
      await waitUntil(page, 'the uninstall dialog', () => !document.querySelector('[data-dialog]').hidden);
    };
    await openDialog();
    const title = await textOf(page, '[data-dialog-title]');
    const text = await textOf(page, '[data-dialog-text]');
    assert.equal(title, '¿Desinstalar Bruma?');
    assert.equal(await textOf(page, '[data-dialog-yes]'), 'Desinstalar');
    const dir = /^Se borran los archivos del juego de (.+)\. Tu cuenta y tu progreso en el juego no se tocan\.$/.exec(text)?.[1];
    assert.ok(dir, `dialog text: ${text}`);
    // Named as the shell's system names it: under wine, drive Z: and backslashes.
    const root = shellPath(stack.root) + (isWindows ? '\\' : path.sep);
    assert.ok(dir.startsWith(root), `the game folder ${dir} lies outside the test's folders (${root})`);
    const program = path.join(localPath(dir), 'bin', 'bruma');
    assert.ok(fs.existsSync(program), `${program} is missing after the install`);

    // Counts the page's Uninstall calls on their way to the real bridge (a frozen object, so the
    // page gets a copy with a counting Uninstall).
    await page.evaluate(() => {
      const bridge = window.quorvane;
      window.__uninstalls = 0;
      window.quorvane = {
        ...bridge,
        Uninstall: (...args) => {
          window.__uninstalls++;
          return bridge.Uninstall(...args);
        },
      };
    });
    await page.keyboard.press('Escape');
    await waitUntil(page, 'the dialog to close', () => document.querySelector('[data-dialog]').hidden);
    await page.evaluate(() => window.__settle());
    assert.equal(await page.evaluate(() => window.__uninstalls), 0, 'Escape sent Uninstall');
    assert.equal((await readPanel(page)).action, 'Jugar');
    assert.ok(fs.existsSync(program), 'Escape uninstalled the game');

    await openDialog();
    await page.click('[data-dialog-yes]');
    await page.evaluate(() => window.__settle());
    assert.equal(await page.evaluate(() => window.__uninstalls), 1);
    const after = await waitPanel(page, 'Bruma uninstalled', (p) => p.action === 'Instalar' || p.toast !== '');
    assert.equal(after.toast, '');
    assert.match(after.status, /^Versión 1\.0\.0 · /);
    assert.equal(fs.existsSync(program), false, 'the program is still on disk');
  });

  // The web shell keeps the token in memory here, so a new shell cannot open on the stored
  // account without the service: it asks to sign in again, e-mail kept. Offline is therefore
  // shown on a library refresh while the service refuses connections.
  test('a refresh while the service is offline keeps the library and marks server games "Sin conexión"', async (t) => {
    const stack = await stackFor(t);
    let page = await open(t, stack);
    await signInToLibrary(page);
    assert.equal((await install(page, 'Tessaly')).action, 'Jugar');

    await stack.knob('/dev/offline', { ms: 3000 });
    // The window's focus refreshes the library while a game is for sale (Vigía is).
    const refresh = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const offline = await waitPanel(page, 'Tessaly offline', (p) => {
      void refresh().catch(() => {});
      return p.action === 'Sin conexión';
    });
    assert.deepEqual(
      { disabled: offline.disabled, status: offline.status, toast: offline.toast },
      {
        disabled: true,
        status: 'No hay conexión con Quorvane, así que no se sabe si el servidor de Tessaly está encendido.',
        toast: '',
      },
    );
    const tiles = await page.$$eval('[data-games] button', (bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(tiles, ['Tessaly', 'Bruma', 'Orilla', 'Vigía', 'Ceniza', 'Ámbar']);

    // Back online, the next refresh brings "Jugar" back.
    const online = await waitPanel(page, 'Tessaly playable again', (p) => {
      void refresh().catch(() => {});
      return p.action === 'Jugar';
    });
    assert.equal(online.status, 'Listo para jugar');

    // A new shell on the same folders: the memory store has lost the token.
    await stack.restartShell();
    page = await open(t, stack);
    assert.deepEqual(await visibleView(page), ['login']);
    assert.equal(await page.inputValue('#email'), DEMO.email);
  });

  test('a session the service ends brings back the sign-in with its message and the e-mail kept', async (t) => {
    const stack = await stackFor(t);
    const page = await open(t, stack);
    await signInToLibrary(page);

    // A ban ends the account's sessions; the next refresh meets a 401.
    await stack.knob('/dev/ban', { email: DEMO.email, banned: true });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
    assert.deepEqual(await visibleView(page), ['login']);
    assert.equal(await textOf(page, '[data-login-error]'), 'Tu sesión ha caducado. Vuelve a iniciar sesión.');
    assert.equal(await page.inputValue('#email'), DEMO.email);

    await page.fill('#password', DEMO.password);
    await page.click('[data-login-submit]');
    await waitUntil(page, 'the refusal', () =>
      document.querySelector('[data-login-error]').textContent === 'Esta cuenta está suspendida.',
    );
  });

  test('the download settings of the dialog go to the settings file, and another program\'s change shows next', async (t) => {
    const stack = await stackFor(t);
    const page = await open(t, stack);
    await signInToLibrary(page);
    const file = path.join(stack.root, 'appdata', 'Quorvane Launcher', 'ajustes.json');
    const openDialog = async () => {
      await page.click('[data-menu="acct"]');
      await page.click('[data-downloads-open]');
      await waitUntil(page, 'the downloads dialog', () => !document.querySelector('[data-downloads]').hidden);
    };
    const downloadMembers = (settings) => [settings.download_limit, settings.while_playing, settings.playing_limit];

    await openDialog();
    await page.fill('[data-downloads-limit]', '12,5');
    await page.fill('[data-downloads-playing]', '2');
    await page.click('[data-downloads-save]');
    await waitUntil(page, 'the dialog to close', () => document.querySelector('[data-downloads]').hidden);
    const settings = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(downloadMembers(settings), [12500000, 'limit', 2000000]);
    assert.deepEqual(Object.keys(settings).slice(-3), ['download_limit', 'while_playing', 'playing_limit']);

    // The command line writes the same file; the window reads it again before it answers.
    settings.while_playing = 'pause';
    delete settings.download_limit;
    fs.writeFileSync(file, JSON.stringify(settings, null, 2));
    await openDialog();
    assert.deepEqual(
      await page.evaluate(() => [
        document.querySelector('[data-downloads-limit]').value,
        document.querySelector('[data-downloads-playing]').value,
        document.querySelector('[name="while-playing"]:checked').value,
      ]),
      ['', '2', 'pause'],
    );
  });

  // A Windows program cannot start Bruma's shell script: under wine the game is Ámbar, the sample
  // game built as a Windows program, which keeps the same record.
  const player = isWindows ? 'Ámbar' : 'Bruma';
  test(`playing starts the game with a ticket, shows it open, and offers it again once it ends (${player})`, async (t) => {
    const stack = await stackFor(t);
    const page = await open(t, stack);
    await signInToLibrary(page);
    const installed = await install(page, player);
    assert.equal(installed.action, 'Jugar', installed.toast);

    await page.click('[data-action]');
    const playing = await waitPanel(page, `${player} open`, (p) => p.action === 'Jugando…' || p.toast !== '');
    assert.deepEqual(
      { action: playing.action, disabled: playing.disabled, status: playing.status, toast: playing.toast },
      { action: 'Jugando…', disabled: true, status: `${player} está abierto.`, toast: '' },
    );
    // The sample game writes down how it was started: in its game folder (as its system names
    // it), the launcher's arguments and a ticket the service accepts once.
    const folder = path.join(stack.root, 'localappdata', 'Programs', 'Quorvane', player);
    const record = await waitForFile(path.join(folder, 'ejecucion.txt'));
    assert.equal(/^cwd=(.*)$/m.exec(record)?.[1], shellPath(folder), record);
    const args = record.split('\n').filter((l) => l.startsWith('arg=')).map((l) => l.slice(4));
    assert.deepEqual(args.slice(0, 2), ['--', '--desde-launcher'], record);
    assert.match(args[2] ?? '', /^--quorvane-ticket=[0-9a-f]{64}$/, record);
    await stack.knob('/dev/tickets/check', { ticket: args[2].split('=')[1] });

    fs.writeFileSync(path.join(folder, 'detener'), '');
    const ended = await waitPanel(page, `${player} playable again`, (p) => p.action === 'Jugar');
    assert.deepEqual({ disabled: ended.disabled, status: ended.status }, { disabled: false, status: 'Listo para jugar' });
  });

  const trials = [trialShell('1.3.0'), trialShell('1.4.0')];
  const noTrials = isWindows
    ? 'the trial web shells are Linux programs'
    : trials.includes(null) && 'the trial web shells 1.3.0 and 1.4.0 are not built';
  test('the update banner follows a newer launcher\'s download, and Reiniciar brings it up in the same tab, signed in', { skip: noTrials }, async (t) => {
    const stack = await stackFor(t, {
      program: trials[0],
      // Slow enough that the banner shows the download (the program's 8 MB take some 4 s). No
      // keyring: the sign-in lives in the launcher's memory alone, and the new launcher must be
      // handed it.
      shellEnv: { QUORVANE_DEV_LIMIT_MB: '2', DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.sep}nonexistent` },
    });
    const release = path.join(stack.root, 'release');
    fs.mkdirSync(release);
    fs.copyFileSync(trials[1], path.join(release, 'quorvane-launcher-web'));
    fs.chmodSync(path.join(release, 'quorvane-launcher-web'), 0o755);
    await stack.knob('/dev/launcher/publish', {
      version: '1.4.0', notes: 'Más rápido.', folder: release, launch: 'quorvane-launcher-web',
    });

    const page = await open(t, stack);
    await signInToLibrary(page);
    // Runs in the page: whether the banner reads as `want` (JSON) says.
    const bannerIs = (want) => {
      const q = (s) => document.querySelector(s);
      const seen = {
        shown: !q('[data-update]').hidden,
        text: q('[data-update-text]').textContent,
        button: q('[data-update-do]').hidden ? null : q('[data-update-do]').textContent,
      };
      return JSON.stringify(seen) === want;
    };
    await waitUntil(page, 'the banner downloading', bannerIs,
      JSON.stringify({ shown: true, text: 'Descargando el launcher 1.4.0…', button: null }));
    await waitUntil(page, 'the banner ready', bannerIs,
      JSON.stringify({ shown: true, text: 'Launcher 1.4.0 listo', button: 'Reiniciar' }));

    // Marks this document: the tab that follows the restart loads the new launcher's page itself.
    await page.evaluate(() => {
      window.beforeRestart = true;
    });
    await page.click('[data-update-do]');
    // The old launcher ends; the one that replaced it prints its page address on the same output.
    const deadline = Date.now() + WAIT_MS;
    while ((stack.lines.length < 2 || stack.shell.exitCode === null) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(stack.shell.exitCode, 0, 'the old launcher did not end');
    assert.match(stack.lines[1] ?? '', /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/, 'no new launcher');
    assert.equal(stack.lines[1], stack.lines[0], 'the new launcher serves another address or token');
    // Started with the shell's own options, and nothing else: no hand-off request.
    const relaunched = fs.readdirSync('/proc').filter((pid) => {
      try {
        return /^\d+$/.test(pid) && fs.readlinkSync(`/proc/${pid}/exe`) === stack.program;
      } catch {
        return false;
      }
    });
    assert.equal(relaunched.length, 1, 'not one new launcher');
    const argv = fs.readFileSync(`/proc/${relaunched[0]}/cmdline`, 'utf8').split('\0').filter(Boolean);
    assert.deepEqual(argv.slice(1), ['--memory-credentials']);
    const fresh = await open(t, { url: stack.lines[1] });
    assert.equal((await fresh.evaluate(() => window.quorvane.Start())).version, '1.4.0');

    // The tab that asked for the restart: reloaded by itself, on 1.4.0, still signed in, with no
    // banner (1.4.0 is the launcher announced), and its calls answered.
    await waitUntil(page, 'the tab on the new launcher', () =>
      !window.beforeRestart && !document.querySelector('[data-view="main"]').hidden,
    );
    const session = await page.evaluate(() => window.quorvane.Start());
    assert.deepEqual({ version: session.version, email: session.account?.email }, { version: '1.4.0', email: DEMO.email });
    assert.equal(await textOf(page, '[data-acct-email]'), DEMO.email);
    await waitUntil(page, 'the library', () => document.querySelectorAll('[data-games] button').length > 0);
    assert.equal(await page.$eval('[data-update]', (e) => e.hidden), true);
    // Its start-up removed what the swap left: the old program and the stage folder.
    assert.deepEqual(fs.readdirSync(path.dirname(stack.program)), ['quorvane-launcher-web']);
  });

  test('the page speaks the browser language over the real backend', async (t) => {
    const stack = await stackFor(t);
    const cases = [
      ['en-US', { heading: 'Sign in', refused: 'The email or the password is not right.', action: 'Install', buy: 'Buy · 12,99 €' }],
      ['es-ES', { heading: 'Inicia sesión', refused: 'El correo o la contraseña no son correctos.', action: 'Instalar', buy: 'Comprar · 12,99 €' }],
    ];
    for (const [locale, want] of cases) {
      const page = await open(t, stack, locale);
      await signIn(page, { email: DEMO.email, password: 'mal' });
      await waitUntil(page, 'a refusal', () => document.querySelector('[data-login-error]').textContent !== '');
      const seen = { heading: await textOf(page, 'h1'), refused: await textOf(page, '[data-login-error]') };
      await signInToLibrary(page);
      seen.action = (await waitPanel(page, 'Tessaly chosen', (p) => p.chosen === 'Tessaly')).action;
      await choose(page, 'Vigía');
      seen.buy = (await waitPanel(page, 'Vigía chosen', (p) => p.chosen === 'Vigía')).action;
      assert.deepEqual(seen, want, locale);
      // Signing out leaves the shell signed out for the next language.
      await page.click('[data-menu="acct"]');
      await page.click('[data-logout]');
      await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
    }
  });
});
