// Start-up, the wait for the bridge, signing in and out, and the end of a session.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, waitUntil, visibleView, textOf, isHidden } = require('./harness');
const { ACCOUNT, session, game, openLibrary, cleanup, useBrowser } = require('./fixtures');

const env = useBrowser();

const startCalls = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.method === 'Start').length);

test('the page waits for both sides of the bridge, without limit, then starts once', async (t) => {
  const cases = [
    { name: 'methods late', bridge: { methodsAfterMs: 1000 } },
    { name: 'events late', bridge: { eventsAfterMs: 1000 } },
  ];
  for (const c of cases) {
    const { page, bridge } = cleanup(
      t,
      await openPage(env.browser, {
        url: env.site.url,
        clock: true,
        bridge: { ...c.bridge, answers: { Start: { result: session() } } },
      }),
    );
    // Fifty polls in: still the boot view, still no call.
    await page.clock.runFor(990);
    assert.deepEqual(await visibleView(page), ['boot'], c.name);
    assert.equal(await startCalls(page), 0, c.name);

    await page.clock.runFor(40);
    await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
    await page.clock.runFor(200);
    assert.equal(await startCalls(page), 1, c.name);
    assert.deepEqual(await visibleView(page), ['login'], c.name);
    // All five handlers are in place, also when the event side came last.
    assert.equal(await page.evaluate(() => window.__fake.handlerCount()), 5, c.name);
    await bridge.emit('session');
    assert.equal(await textOf(page, '[data-login-error]'), 'Tu sesión ha caducado. Vuelve a iniciar sesión.', c.name);
  }
});

test('the answer of Start picks the first view, the e-mail, the focus and the offline notice', async (t) => {
  const cases = [
    { name: 'nobody, no e-mail', start: { result: session() }, view: 'login', email: '', focus: 'email' },
    {
      name: 'nobody, last e-mail known',
      start: { result: session({ email: 'ana@example.com' }) },
      view: 'login',
      email: 'ana@example.com',
      focus: 'password',
    },
    {
      name: 'offline without a stored account',
      start: { result: session({ offline: true, email: 'ana@example.com' }) },
      view: 'login',
      email: 'ana@example.com',
      focus: 'password',
    },
    { name: 'signed in', start: { result: session({ account: ACCOUNT }) }, view: 'main', offline: false },
    { name: 'signed in offline', start: { result: session({ account: ACCOUNT, offline: true }) }, view: 'main', offline: true },
    {
      name: 'a broken bridge still leaves the boot view',
      start: { error: 'offline' },
      view: 'login',
      email: '',
      focus: 'email',
      message: 'No hay conexión con Quorvane. Revisa tu conexión a internet.',
    },
  ];
  for (const c of cases) {
    const { page } = cleanup(t, await openPage(env.browser, { url: env.site.url, bridge: { answers: { Start: c.start } } }));
    await waitUntil(page, c.name, () => document.querySelector('[data-view="boot"]').hidden);
    assert.deepEqual(await visibleView(page), [c.view], c.name);
    if (c.view === 'login') {
      assert.equal(await page.inputValue('#email'), c.email, c.name);
      assert.equal(await page.evaluate(() => document.activeElement.id), c.focus, c.name);
      assert.equal(await textOf(page, '[data-login-error]'), c.message || '', c.name);
    } else {
      assert.equal(await isHidden(page, '[data-offline]'), !c.offline, c.name);
    }
  }
});

test('the root carries the class mac exactly on macOS', async (t) => {
  for (const [platform, mac] of [['macos', true], ['windows', false], ['linux', false]]) {
    const { page } = cleanup(
      t,
      await openPage(env.browser, { url: env.site.url, bridge: { answers: { Start: { result: session({ platform }) } } } }),
    );
    await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('mac')), mac, platform);
    const padding = await page.$eval('.bar', (e) => getComputedStyle(e).paddingLeft);
    assert.equal(padding, mac ? '88px' : '20px', platform);
  }
});

test('the account shows its name, its initial and its e-mail', async (t) => {
  const cases = [
    { name: 'marta Ruiz', email: 'marta@example.com', initial: 'M' },
    { name: 'émile', email: '', initial: 'É' },
    { name: '', email: 'x@example.com', initial: '?' },
    { name: '😀 Joy', email: 'joy@example.com', initial: '😀' },
  ];
  for (const c of cases) {
    const account = { id: 'u', name: c.name, email: c.email };
    const { page } = cleanup(t, await openLibrary(env.browser, env.site.url, { account }));
    const names = await page.$$eval('[data-acct-name]', (all) => all.map((e) => e.textContent));
    assert.deepEqual(names, [c.name, c.name], c.name);
    assert.equal(await textOf(page, '[data-acct-initial]'), c.initial, c.name);
    assert.equal(await textOf(page, '[data-acct-email]'), c.email, c.name);
  }
});

test('a sign-in with a missing field calls nothing and says what is missing', async (t) => {
  const { page, bridge } = cleanup(t, await openPage(env.browser, { url: env.site.url, bridge: { answers: { Start: { result: session() } } } }));
  await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  for (const [email, password] of [['   ', 'secreto'], ['ana@example.com', ''], ['', '']]) {
    await page.fill('#email', email);
    await page.fill('#password', password);
    await page.click('[data-login-submit]');
    assert.equal(await textOf(page, '[data-login-error]'), 'Escribe tu correo y tu contraseña.', JSON.stringify([email, password]));
  }
  assert.deepEqual(await bridge.calls('Login'), []);
  // Sending the form never leaves the page.
  assert.equal(new URL(page.url()).hash, '');
  assert.deepEqual(await visibleView(page), ['login']);
});

test('a sign-in sends the trimmed e-mail and the password as typed, and locks the button while pending', async (t) => {
  const { page, bridge } = cleanup(
    t,
    await openPage(env.browser, {
      url: env.site.url,
      bridge: {
        answers: {
          Start: { result: session({ offline: true }) },
          Login: { pending: true },
          Library: { result: [game()] },
          SelfUpdateState: { result: {} },
        },
      },
    }),
  );
  await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  await page.fill('#email', '  ana@example.com \t');
  await page.fill('#password', '   ');
  await page.press('#password', 'Enter');
  await waitUntil(page, 'the Login call', () => window.__fake.pending('Login') === 1);
  assert.deepEqual(await bridge.calls('Login'), [['ana@example.com', '   ']]);
  assert.equal(await page.$eval('[data-login-submit]', (b) => b.disabled), true);
  assert.equal(await textOf(page, '[data-login-submit]'), 'Entrando…');

  // A wrong password: the message, the button back, both fields kept for another try.
  await bridge.settle('Login', { error: 'credentials' });
  assert.equal(await textOf(page, '[data-login-error]'), 'El correo o la contraseña no son correctos.');
  assert.equal(await page.$eval('[data-login-submit]', (b) => b.disabled), false);
  assert.equal(await textOf(page, '[data-login-submit]'), 'Iniciar sesión');
  // An e-mail field drops white space at both ends by itself.
  assert.equal(await page.inputValue('#email'), 'ana@example.com');
  assert.equal(await page.inputValue('#password'), '   ');

  // The right one: the main view, signed in online, the password gone.
  await page.click('[data-login-submit]');
  await waitUntil(page, 'the second Login call', () => window.__fake.pending('Login') === 1);
  assert.equal(await textOf(page, '[data-login-error]'), '');
  await bridge.settle('Login', { result: ACCOUNT });
  assert.deepEqual(await visibleView(page), ['main']);
  assert.equal(await isHidden(page, '[data-offline]'), true);
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await textOf(page, '[data-login-submit]'), 'Iniciar sesión');
  assert.equal((await bridge.calls('Library')).length, 1);
  assert.equal((await bridge.calls('SelfUpdateState')).length, 1);
  assert.equal(await textOf(page, '.acct__name'), ACCOUNT.name);
});

test('signing out and the end of a session both lead to the login view, keeping the e-mail', async (t) => {
  const cases = [
    {
      name: 'Cerrar sesión',
      act: async (page) => {
        await page.click('[data-menu="acct"]');
        await page.click('[data-logout]');
      },
      message: '',
    },
    {
      name: 'event "session"',
      act: (page, bridge) => bridge.emit('session'),
      message: 'Tu sesión ha caducado. Vuelve a iniciar sesión.',
    },
  ];
  for (const c of cases) {
    const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
    await c.act(page, bridge);
    await waitUntil(page, c.name, () => !document.querySelector('[data-view="login"]').hidden);
    assert.equal(await textOf(page, '[data-login-error]'), c.message, c.name);
    assert.equal(await page.inputValue('#email'), ACCOUNT.email, c.name);
    assert.equal(await isHidden(page, '[data-menu-panel="acct"]'), true, c.name);
    if (c.name === 'Cerrar sesión') assert.equal((await bridge.calls('Logout')).length, 1);
    // Signed out, a "library" event asks nothing: the backend would only answer "login".
    await bridge.emit('library');
    assert.equal((await bridge.calls('Library')).length, 1, c.name);
    assert.equal(await textOf(page, '[data-login-error]'), c.message, c.name);
  }
});
