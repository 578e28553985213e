// The English layer: which language the page takes, the markup and every later text translated
// piece by piece, values from the service or the disk left as they are.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { FRONTEND, openPage, waitUntil, textOf } = require('./harness');
const { SERVER, session, game, progress, openLibrary, cleanup, useBrowser, showLibrary } = require('./fixtures');

const env = useBrowser();

const loginPage = async (t, options) => {
  const opened = cleanup(
    t,
    await openPage(env.browser, { url: env.site.url, ...options, bridge: { answers: { Start: { result: session() } } } }),
  );
  await waitUntil(opened.page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  return opened;
};

test('Spanish language tags give the Spanish page, every other tag the English one', async (t) => {
  const cases = [
    [{ locale: 'es' }, 'es'],
    [{ locale: 'es-ES' }, 'es'],
    [{ locale: 'es-419' }, 'es'],
    [{ locale: 'es-MX' }, 'es'],
    [{ language: 'ES-ES' }, 'es'],
    [{ locale: 'en-US' }, 'en'],
    [{ locale: 'en-GB' }, 'en'],
    [{ locale: 'pt-BR' }, 'en'],
    [{ locale: 'ca-ES' }, 'en'],
    [{ language: '' }, 'en'],
  ];
  for (const [options, lang] of cases) {
    const { page } = await loginPage(t, options);
    const seen = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      flag: window.LauncherEN,
      heading: document.querySelector('h1').textContent,
      signup: document.querySelector('.login__foot a').dataset.web,
    }));
    const want =
      lang === 'es'
        ? { lang, flag: false, heading: 'Inicia sesión', signup: '/es/account/signup/' }
        : { lang, flag: true, heading: 'Sign in', signup: '/en/account/signup/' };
    assert.deepEqual(seen, want, JSON.stringify(options));
  }
});

test('the English page translates the markup, and opens the service pages in English', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { locale: 'en-US' }));
  const markup = await page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      title: document.title,
      logoAlt: q('.bar__logo').alt,
      lead: q('.login__lead').textContent,
      labels: [...document.querySelectorAll('label')].map((l) => l.textContent),
      submit: q('[data-login-submit]').textContent,
      foot: q('.login__foot').textContent,
      offline: q('[data-offline]').textContent,
      account: [...document.querySelectorAll('[data-menu-panel="acct"] .menu__item')].map((b) => b.textContent),
      game: [...document.querySelectorAll('[data-menu-panel="game"] .menu__item')].map((b) => b.textContent),
      links: [...document.querySelectorAll('[data-site]')].map((a) => `${a.textContent} ${a.dataset.site}`),
      labelsAria: [q('[data-games]'), q('.hero__links'), q('[data-menu="game"]')].map((e) => e.getAttribute('aria-label')),
      cancel: q('[data-dialog-no]').textContent,
      web: [...document.querySelectorAll('[data-web]')].map((e) => e.dataset.web),
    };
  });
  assert.deepEqual(markup, {
    title: 'Quorvane',
    logoAlt: 'Quorvane',
    lead: 'Use your Quorvane account: the same one as Quorvane and the forums. You need it to download and play.',
    labels: ['Email', 'Password', 'Speed limit', 'Keep downloading as usual', 'Lower the limit to', 'Pause downloads'],
    submit: 'Sign in',
    foot: 'No account yet? Create one for free',
    offline: 'No connection with Quorvane: you can play what is installed.',
    account: ['My account on Quorvane', 'Downloads', 'Games in the applications menu', 'Sign out'],
    game: ['Show in folder', 'Change install folder', 'Move', 'Repair', 'In the applications menu', 'Uninstall'],
    links: ['Web /', 'Wiki /wiki/', 'Forum /foro/'],
    labelsAria: ['Games', 'Game websites', 'Game options'],
    cancel: 'Cancel',
    web: ['/en/account/signup/', '/en/account/'],
  });
  await page.click('[data-menu="acct"]');
  await page.click('[data-menu-panel="acct"] [data-web]');
  await page.click('[data-site="/foro/"]');
  await page.evaluate(() => window.__settle());
  assert.deepEqual(await bridge.calls('OpenWeb'), [[`${SERVER}/en/account/`], ['https://tessaly.test/foro/']]);
});

test('texts written later come out wholly English, with their values and number format unchanged', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { locale: 'en-US' }));
  const panel = () =>
    page.evaluate(() => ['[data-action]', '[data-status]', '[data-detail]'].map((s) => document.querySelector(s).textContent));
  const FOLLOW = 'The launcher checks by itself every few seconds: «Play» will turn on as soon as you can get in.';
  const cases = [
    [{ status: 'update', version: '1.4', have: '1.3' },
      ['Update', 'A new version is out: 1.4 (you have 1.3).', 'Only the files that changed are downloaded.']],
    [{ status: 'install', have: '', size: 1500000000 },
      ['Install', 'Version 1.4 · 1,5 GB', 'It will be installed in C:\\Juegos\\tessaly · Change']],
    [{ status: 'buy', have: '' },
      ['Buy · 19,99 €', 'Tessaly is not in your account yet.', 'You buy it once on Quorvane and it stays in your account forever.']],
    [{ status: 'unavailable', have: '' }, ['Not available', 'There is no version yet of Tessaly for Windows.', '']],
    [{ status: 'paused', have: '' }, ['Resume', 'Download paused.', 'It will carry on where it left off.']],
    [{ status: 'closed', closed: 'launcher' },
      ['Update the launcher', 'This version of the launcher can no longer open Tessaly.',
        'The new launcher downloads by itself: when it is ready, press «Restart» above.']],
    [{ status: 'closed', closed: 'server' }, ['Server down', 'The server of Tessaly is down right now.', FOLLOW]],
    [{ status: 'closed', closed: 'quorvane', wanted: true },
      ['Offline', 'There is no connection with Quorvane, so it is unknown whether the server of Tessaly is up.',
        'Tessaly will open by itself as soon as it is ready.']],
    [{ status: 'running' }, ['Playing…', 'Tessaly is open.', '']],
    [{ status: 'play' }, ['Play', 'Ready to play', 'Version 1.4']],
    [{ status: 'busy' }, ['Pause', 'Checking files…', '']],
  ];
  for (const [fields, want] of cases) {
    await showLibrary(bridge, [game(fields)]);
    assert.deepEqual(await panel(), want, JSON.stringify(fields));
  }
  assert.equal(await textOf(page, '[data-notes-title]'), "What's new in version 1.4");

  // Progress, every report: phase, sizes with a decimal comma, time left.
  const reports = [
    [{ total: 3e9, done: 1.5e9, speed: 2e6, eta: 30 }, 'Downloading · 50 %', '1,5 GB of 3 GB · 2 MB/s · left: less than a minute'],
    [{ total: 3e9, done: 1.5e9, speed: 2e6, eta: 60 }, 'Downloading · 50 %', '1,5 GB of 3 GB · 2 MB/s · left: 1 minute'],
    [{ phase: 'verifying', total: 3e9, done: 3e9, speed: 2e6, eta: 5400 }, 'Checking files · 100 %',
      '3 GB of 3 GB · 2 MB/s · left: 1 h 30 min'],
    [{ phase: 'installing' }, 'Installing…', ''],
    [{ phase: 'moving', total: 3e9, done: 1.5e9, speed: 2e6, eta: 60 }, 'Moving · 50 %',
      '1,5 GB of 3 GB · 2 MB/s · left: 1 minute'],
  ];
  for (const [fields, status, detail] of reports) {
    await bridge.emit('progress', progress(fields));
    assert.deepEqual((await panel()).slice(1), [status, detail], JSON.stringify(fields));
  }

  // Toasts: the longest piece wins over the pieces inside it; a game's name stays as it is.
  const toasts = [
    [{ game: 'x', code: 'launch' }, 'The game could not be opened. Try «Repair».'],
    [{ game: 'x', code: 'space:1500000000' }, 'Not enough disk space: missing 1,5 GB.'],
    [{ game: 'tessaly', code: 'corrupt' }, 'Tessaly: A file arrived damaged several times. Try again in a while.'],
  ];
  for (const [payload, want] of toasts) {
    await bridge.emit('failed', payload);
    assert.equal(await textOf(page, '[data-toast]'), want);
  }

  // The update banner: "Descargando el launcher " wins over "Descargando".
  const banner = [
    [{ state: 'downloading', version: '1.4.0' }, 'Downloading the launcher 1.4.0…', ''],
    [{ state: 'ready', version: '1.4.0' }, 'Launcher 1.4.0 ready', 'Restart'],
    [{ state: 'manual', version: '1.4.0' }, 'A new launcher is out: 1.4.0', 'Download'],
  ];
  for (const [record, text, button] of banner) {
    await bridge.set('SelfUpdateState', { result: record });
    await bridge.emit('launcher');
    assert.deepEqual(
      [await textOf(page, '[data-update-text]'), await textOf(page, '[data-update-do]')],
      [text, button],
      record.state,
    );
  }

  // The uninstall dialog.
  await showLibrary(bridge, [game()]);
  await page.click('[data-menu="game"]');
  await page.click('[data-do="uninstall"]');
  assert.equal(await textOf(page, '[data-dialog-title]'), 'Uninstall Tessaly?');
  assert.equal(
    await textOf(page, '[data-dialog-text]'),
    'This deletes the game files from C:\\Juegos\\tessaly. Your account and your progress in the game are not touched.',
  );
  assert.equal(await textOf(page, '[data-dialog-yes]'), 'Uninstall');
});

test('the sign-in texts of the English page: the pending button and the messages', async (t) => {
  const { page, bridge } = cleanup(
    t,
    await openPage(env.browser, {
      url: env.site.url,
      locale: 'en-GB',
      bridge: { answers: { Start: { result: session() }, Login: { pending: true } } },
    }),
  );
  await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  await page.click('[data-login-submit]');
  assert.equal(await textOf(page, '[data-login-error]'), 'Write your email and your password.');
  await page.fill('#email', 'ana@example.com');
  await page.fill('#password', 'x');
  await page.click('[data-login-submit]');
  await waitUntil(page, 'the Login call', () => window.__fake.pending('Login') === 1);
  assert.equal(await textOf(page, '[data-login-submit]'), 'Signing in…');
  await bridge.settle('Login', { error: 'too_many' });
  assert.equal(await textOf(page, '[data-login-error]'), 'Too many attempts in a row. Wait a few minutes and try again.');
  assert.equal(await textOf(page, '[data-login-submit]'), 'Sign in');
  await bridge.emit('session');
  assert.equal(await textOf(page, '[data-login-error]'), 'Your session has expired. Sign in again.');
});

test('names, paths, taglines and notes from the service keep their own words', async (t) => {
  const reino = game({
    name: 'Reino de Piedra',
    tagline: 'Cancelar no es una opción',
    dir: 'D:\\Juegos de Ana\\Reino de Piedra',
    notes: 'Arreglos de red. Reparar mapa.',
    status: 'install',
    have: '',
  });
  const { page, bridge } = cleanup(
    t,
    await openLibrary(env.browser, env.site.url, {
      locale: 'en-US',
      games: [reino],
      account: { name: 'Jugar de Noche', email: 'noche@example.com' },
      self: { state: 'manual', version: '2.0 de prueba', notes: 'Más rápido de abrir', required: false, page: '' },
    }),
  );
  await waitUntil(page, 'the banner', () => !document.querySelector('[data-update]').hidden);
  const seen = await page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const tile = q('[data-games] button');
    return {
      detail: q('[data-detail]').textContent,
      tagline: q('[data-tagline]').textContent,
      notes: q('[data-notes-text]').textContent,
      tile: [tile.title, tile.getAttribute('aria-label')],
      name: q('.acct__name').textContent,
      banner: [q('[data-update-text]').textContent, q('[data-update]').title],
    };
  });
  assert.deepEqual(seen, {
    detail: 'It will be installed in D:\\Juegos de Ana\\Reino de Piedra · Change',
    tagline: 'Cancelar no es una opción',
    notes: 'Arreglos de red. Reparar mapa.',
    tile: ['Reino de Piedra', 'Reino de Piedra'],
    name: 'Jugar de Noche',
    banner: ['A new launcher is out: 2.0 de prueba', 'Más rápido de abrir'],
  });
  await bridge.emit('failed', { game: 'tessaly', code: 'disk' });
  assert.equal(
    await textOf(page, '[data-toast]'),
    'Reino de Piedra: The game folder cannot be written to. Choose another folder.',
  );
});

test('the observer translates texts, added nodes and labelling attributes before the next paint', async (t) => {
  const { page } = await loginPage(t, { locale: 'en-US' });
  const seen = await page.evaluate(async () => {
    const box = document.createElement('div');
    document.body.append(box);
    const out = {};
    // Written and read back within one task, after the observer's microtask: never Spanish.
    box.textContent = 'Reparar';
    await Promise.resolve();
    out.text = box.textContent;
    box.firstChild.nodeValue = 'Descargando · 12 %';
    await Promise.resolve();
    out.changedText = box.textContent;
    const nested = document.createElement('section');
    nested.innerHTML = '<p>Cancelar<b> · Foro</b></p><!--Reparar--><script>/*Reparar*/</script><style>/*Foro*/</style>';
    box.append(nested);
    await Promise.resolve();
    out.nested = nested.innerHTML;
    box.setAttribute('title', 'Opciones del juego');
    box.setAttribute('aria-label', 'Juegos');
    box.setAttribute('placeholder', 'Correo electrónico');
    box.setAttribute('data-note', 'Reparar');
    await Promise.resolve();
    out.attributes = ['title', 'aria-label', 'placeholder', 'data-note'].map((a) => box.getAttribute(a));
    const kept = document.createElement('span');
    kept.setAttribute('data-verbatim', '');
    kept.textContent = 'Reparar';
    box.append(kept);
    await Promise.resolve();
    kept.textContent = 'Cancelar';
    await Promise.resolve();
    out.verbatim = kept.textContent;

    // Writing the English again changes nothing, so the observer does not set itself off.
    let records = 0;
    new MutationObserver((list) => (records += list.length)).observe(box, { subtree: true, characterData: true, childList: true });
    box.firstChild.nodeValue = 'Checking files…';
    await new Promise((resolve) => setTimeout(resolve, 50));
    out.records = records;
    return out;
  });
  assert.deepEqual(seen, {
    text: 'Repair',
    changedText: 'Downloading · 12 %',
    nested: '<p>Cancel<b> · Forum</b></p><!--Reparar--><script>/*Reparar*/</script><style>/*Foro*/</style>',
    attributes: ['Game options', 'Games', 'Email', 'Reparar'],
    verbatim: 'Cancelar',
    records: 1,
  });
});

test('the Spanish page is left alone', async (t) => {
  const { page } = await loginPage(t, { locale: 'es-ES' });
  const seen = await page.evaluate(async () => {
    const box = document.createElement('div');
    document.body.append(box);
    box.textContent = 'Reparar';
    box.title = 'Juegos';
    await new Promise((resolve) => setTimeout(resolve, 20));
    return [box.textContent, box.title, document.querySelector('[data-menu-panel="acct"] [data-web]').dataset.web];
  });
  assert.deepEqual(seen, ['Reparar', 'Juegos', '/es/account/']);
});

test('no English piece holds a Spanish piece, so a text translated twice stays as translated once', async () => {
  // The table is private to the layer; read it from the script's source.
  const source = require('node:fs').readFileSync(require('node:path').join(FRONTEND, 'i18n.js'), 'utf8');
  const start = source.indexOf('const PHRASES = {');
  const end = source.indexOf('\n  };', start);
  assert.ok(start >= 0 && end > start, 'the phrase table is where it was');
  // eslint-disable-next-line no-new-func
  const phrases = new Function(`${source.slice(start, end)}\n  }; return PHRASES;`)();
  const spanish = Object.keys(phrases);
  assert.equal(spanish.length, 120);
  const clashes = [];
  for (const english of Object.values(phrases)) {
    for (const piece of spanish) if (english.includes(piece)) clashes.push([english, piece]);
  }
  assert.deepEqual(clashes, []);
});
