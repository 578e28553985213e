// The library: side list, game panel with every status row, progress drawing, sizes and durations.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { textOf, isHidden, visibleView } = require('./harness');
const { game, progress, openLibrary, cleanup, useBrowser, showLibrary } = require('./fixtures');

const env = useBrowser();

// Everything the game panel shows, read at once.
const readPanel = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const bar = q('[data-progress]');
    return {
      action: q('[data-action]').textContent,
      disabled: q('[data-action]').disabled,
      ghost: q('[data-action]').classList.contains('is-ghost'),
      status: q('[data-status]').textContent,
      detail: q('[data-detail]').textContent,
      bar: bar.hidden ? null : q('[data-progress-bar]').style.width,
      paused: bar.classList.contains('is-paused'),
      menu: [...document.querySelectorAll('[data-menu-panel="game"] [data-do]')]
        .filter((b) => !b.disabled)
        .map((b) => b.dataset.do)
        .join(' '),
    };
  });

test('every status draws its action button, status line, detail line and game menu', async (t) => {
  const FOLLOW_UP = 'El launcher lo comprueba solo cada pocos segundos: «Jugar» se activará en cuanto se pueda entrar.';
  const WANTED = 'Tessaly se abrirá solo en cuanto esté listo.';
  const row = (action, disabled, status, detail, menu, extra = {}) => ({
    action, disabled, ghost: false, status, detail, bar: null, paused: false, menu, ...extra,
  });
  const cases = [
    [{ status: 'buy', have: '' }, row('Comprar · 19,99 €', false, 'Tessaly todavía no está en tu cuenta.',
      'Se compra una vez en Quorvane y queda en tu cuenta para siempre.', 'choose')],
    [{ status: 'unavailable', have: '', version: '', size: 0 }, row('No disponible', true,
      'Todavía no hay versión de Tessaly para Windows.', '', 'choose')],
    [{ status: 'install', have: '' }, row('Instalar', false, 'Versión 1.4 · 1,5 GB',
      'Se instalará en C:\\Juegos\\tessaly · Cambiar', 'choose')],
    [{ status: 'update', have: '1.3' }, row('Actualizar', false, 'Hay una versión nueva: 1.4 (tienes la 1.3).',
      'Solo se descargan los archivos que han cambiado.', 'folder move repair uninstall')],
    [{ status: 'update', have: '1.3', wanted: true }, row('Actualizar', false,
      'Hay una versión nueva: 1.4 (tienes la 1.3).', WANTED, 'folder move repair uninstall')],
    [{ status: 'busy', have: '' }, row('Pausar', false, 'Comprobando archivos…', '', '', { ghost: true })],
    [{ status: 'busy', have: '1.3', progress: progress({ phase: 'verifying', done: 25, total: 100 }) },
      row('Pausar', false, 'Revisando archivos · 25 %', '1 KB de 1 KB', 'folder', { ghost: true, bar: '25%' })],
    // A paused download can be discarded (Desinstalar) to free its space.
    [{ status: 'paused', have: '' }, row('Reanudar', false, 'Descarga en pausa.', 'Seguirá donde se quedó.',
      'choose uninstall')],
    // Paused in another program: the backend counts what is staged, and the bar shows it.
    [{ status: 'paused', have: '', progress: progress({ done: 40, total: 100, paused: true }) }, row('Reanudar',
      false, 'Descarga en pausa.', 'Seguirá donde se quedó.', 'choose uninstall', { bar: '40%', paused: true })],
    [{ status: 'paused', have: '1.3', wanted: true }, row('Reanudar', false, 'Descarga en pausa.', WANTED,
      'folder move repair uninstall')],
    [{ status: 'closed', closed: 'launcher' }, row('Actualiza el launcher', true,
      'Esta versión del launcher ya no puede abrir Tessaly.',
      'El launcher nuevo se descarga solo: cuando esté listo, pulsa «Reiniciar» arriba.', 'folder move repair uninstall')],
    [{ status: 'closed', closed: 'server' }, row('Servidor apagado', true,
      'El servidor de Tessaly está apagado ahora mismo.', FOLLOW_UP, 'folder move repair uninstall')],
    [{ status: 'closed', closed: 'quorvane' }, row('Sin conexión', true,
      'No hay conexión con Quorvane, así que no se sabe si el servidor de Tessaly está encendido.', FOLLOW_UP,
      'folder move repair uninstall')],
    [{ status: 'closed', closed: 'server', wanted: true }, row('Servidor apagado', true,
      'El servidor de Tessaly está apagado ahora mismo.', WANTED, 'folder move repair uninstall')],
    [{ status: 'running' }, row('Jugando…', true, 'Tessaly está abierto.', '', 'folder')],
    [{ status: 'play', wanted: true }, row('Jugar', false, 'Listo para jugar', 'Versión 1.4', 'folder move repair uninstall')],
    [{ status: 'something-new' }, row('Jugar', false, 'Listo para jugar', 'Versión 1.4', 'folder move repair uninstall')],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  for (const [fields, want] of cases) {
    await showLibrary(bridge, [game(fields)]);
    assert.deepEqual(await readPanel(page), want, JSON.stringify(fields));
  }
});

test('a game without a release for the system names the platform, or "tu sistema"', async (t) => {
  for (const [platform, name] of [['macos', 'macOS'], ['windows', 'Windows'], ['linux', 'tu sistema']]) {
    const { page } = cleanup(
      t,
      await openLibrary(env.browser, env.site.url, {
        games: [game({ status: 'unavailable', have: '' })],
        sessionFields: { platform },
      }),
    );
    assert.equal(await textOf(page, '[data-status]'), `Todavía no hay versión de Tessaly para ${name}.`);
  }
});

test('the notes show the version they belong to, keep their line breaks, and hide when empty', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const cases = [
    [{ version: '1.4', notes: 'Nuevo mapa.\nArreglos de red.' }, 'Novedades de la versión 1.4', 'Nuevo mapa.\nArreglos de red.'],
    [{ version: '', notes: 'Prueba cerrada.' }, 'En desarrollo', 'Prueba cerrada.'],
    [{ version: '1.4', notes: '' }, null, null],
  ];
  for (const [fields, title, body] of cases) {
    await showLibrary(bridge, [game(fields)]);
    const shown = !(await isHidden(page, '[data-notes]'));
    assert.equal(shown, title !== null, JSON.stringify(fields));
    if (title === null) continue;
    assert.equal(await textOf(page, '[data-notes-title]'), title);
    assert.equal(await textOf(page, '[data-notes-text]'), body);
    assert.equal(await page.$eval('[data-notes-text]', (e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
  }
});

test('sizes are decimal units in the Spanish number format', async (t) => {
  const cases = [
    [0, '1 KB'],
    [999, '1 KB'],
    [999499, '999 KB'],
    [999500, '1000 KB'],
    [1000000, '1 MB'],
    [999500000, '1000 MB'],
    [1000000000, '1 GB'],
    [1005000000, '1,01 GB'],
    [1500000000, '1,5 GB'],
    [12345000000, '12,35 GB'],
    [12345000000000, '12.345 GB'],
    [12345678901234, '12.345,68 GB'],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const seen = [];
  for (const [size] of cases) {
    await showLibrary(bridge, [game({ status: 'install', have: '', version: '2', size })]);
    seen.push([size, (await textOf(page, '[data-status]')).replace('Versión 2 · ', '')]);
  }
  assert.deepEqual(seen, cases);
});

test('progress reports draw percentages, phases, speed and time left for the busy chosen game', async (t) => {
  const GB = 1e9;
  const cases = [
    [{ total: 0, done: 0 }, 'Descargando · 0 %', '1 KB de 1 KB', '0%'],
    [{ total: 1000, done: 1100 }, 'Descargando · 100 %', '1 KB de 1 KB', '100%'],
    [{ total: 1000, done: 999 }, 'Descargando · 99 %', '1 KB de 1 KB', '99%'],
    [{ phase: 'verifying', total: 3 * GB, done: 1.5 * GB }, 'Revisando archivos · 50 %', '1,5 GB de 3 GB', '50%'],
    [{ total: 3 * GB, done: 1.5 * GB, speed: 12.5e6, eta: 90 }, 'Descargando · 50 %',
      '1,5 GB de 3 GB · 13 MB/s · quedan 2 minutos', '50%'],
    [{ total: 3 * GB, done: 1.5 * GB, speed: 0, eta: 90 }, 'Descargando · 50 %', '1,5 GB de 3 GB', '50%'],
    [{ total: 3 * GB, done: 1.5 * GB, speed: 2e6, eta: -1 }, 'Descargando · 50 %', '1,5 GB de 3 GB · 2 MB/s', '50%'],
    [{ phase: 'installing', total: 100, done: 10, speed: 5, eta: 3 }, 'Instalando…', '', '100%'],
    [{ phase: 'moving', total: 3 * GB, done: 750e6, speed: 250e6, eta: 9 }, 'Moviendo · 25 %',
      '750 MB de 3 GB · 250 MB/s · quedan menos de un minuto', '25%'],
    [{ phase: 'checking', total: 100, done: 10 }, 'Comprobando archivos…', '', '10%'],
    [{ phase: 'mystery', total: 100, done: 10 }, 'Comprobando archivos…', '', '10%'],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [game({ status: 'busy', have: '' })] }));
  for (const [fields, status, detail, width] of cases) {
    await bridge.emit('progress', progress(fields));
    const panel = await readPanel(page);
    assert.deepEqual([panel.status, panel.detail, panel.bar], [status, detail, width], JSON.stringify(fields));
  }
});

test('the time left is written in minutes and hours', async (t) => {
  const cases = [
    [0, 'menos de un minuto'],
    [59, 'menos de un minuto'],
    [60, '1 minuto'],
    [89, '1 minuto'],
    [90, '2 minutos'],
    [3569, '59 minutos'],
    [3570, '1 h'],
    [5400, '1 h 30 min'],
    [90000, '25 h'],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [game({ status: 'busy', have: '' })] }));
  const seen = [];
  for (const [eta] of cases) {
    await bridge.emit('progress', progress({ total: 2000, done: 1000, speed: 1000, eta }));
    seen.push([eta, (await textOf(page, '[data-detail]')).split(' · quedan ')[1]]);
  }
  assert.deepEqual(seen, cases);
});

test('reports are kept for every game but drawn only for the chosen one while it is busy', async (t) => {
  const games = [game({ id: 'tessaly', status: 'play' }), game({ id: 'orvo', name: 'Orvo', status: 'busy', have: '' })];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games }));

  // Chosen game not busy: kept, not drawn. Another game's report: not drawn either.
  await bridge.emit('progress', progress({ game: 'tessaly', total: 100, done: 40 }));
  await bridge.emit('progress', progress({ game: 'orvo', total: 100, done: 70 }));
  await bridge.emit('progress', progress({ game: 'ghost', total: 100, done: 90 }));
  assert.equal((await readPanel(page)).status, 'Listo para jugar');

  // Once busy, the kept report wins over the snapshot that the library carries.
  await showLibrary(bridge, [
    game({ id: 'tessaly', status: 'busy', progress: progress({ total: 100, done: 5 }) }),
    games[1],
  ]);
  assert.equal((await readPanel(page)).status, 'Descargando · 40 %');

  // Paused with a kept report: the bar stays, muted, at that report's width.
  await showLibrary(bridge, [game({ id: 'tessaly', status: 'paused' }), games[1]]);
  const paused = await readPanel(page);
  assert.deepEqual([paused.bar, paused.paused, paused.status], ['40%', true, 'Descarga en pausa.']);

  // The other game's report was kept too and shows when it is chosen.
  await page.click('[data-games] button:nth-child(2)');
  assert.equal((await readPanel(page)).status, 'Descargando · 70 %');
});

test('the side list shows every game in order, marks the chosen one and the updates', async (t) => {
  const games = [
    game({ id: 'tessaly', name: 'Tessaly', status: 'update', have: '1.3', tagline: 'Isla' }),
    game({ id: 'orvo', name: 'Orvo', status: 'play', tagline: 'Cuevas' }),
    game({ id: 'kel', name: 'Kel', status: 'buy', have: '', tagline: 'Mar' }),
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games }));
  const tiles = () =>
    page.$$eval('[data-games] button', (all) =>
      all.map((b) => ({
        title: b.title,
        label: b.getAttribute('aria-label'),
        current: b.getAttribute('aria-current'),
        icon: b.querySelector('img').getAttribute('src'),
        dot: b.querySelector('.dot') !== null,
        type: b.type,
      })),
    );
  assert.deepEqual(await tiles(), [
    { title: 'Tessaly', label: 'Tessaly', current: 'true', icon: '/art/tessaly/icon.webp', dot: true, type: 'button' },
    { title: 'Orvo', label: 'Orvo', current: 'false', icon: '/art/orvo/icon.webp', dot: false, type: 'button' },
    { title: 'Kel', label: 'Kel', current: 'false', icon: '/art/kel/icon.webp', dot: false, type: 'button' },
  ]);

  // A tile changes the panel and asks the backend nothing.
  const before = (await bridge.calls()).length;
  await page.click('[data-games] button[title="Kel"]');
  assert.deepEqual((await tiles()).map((x) => x.current), ['false', 'false', 'true']);
  assert.equal(await textOf(page, '[data-tagline]'), 'Mar');
  assert.equal((await bridge.calls()).length, before);

  // The chosen game stays chosen while it is listed, and gives way to the first game when not.
  await showLibrary(bridge, [games[1], games[2]]);
  assert.equal(await textOf(page, '[data-tagline]'), 'Mar');
  await showLibrary(bridge, [games[1], games[0]]);
  assert.equal(await textOf(page, '[data-tagline]'), 'Cuevas');
  assert.deepEqual((await tiles()).map((x) => x.current), ['true', 'false']);

  // An empty list: nothing in the side list, no panel.
  await showLibrary(bridge, []);
  assert.deepEqual(await tiles(), []);
  assert.equal(await isHidden(page, '[data-game]'), true);
  await showLibrary(bridge, null);
  assert.equal(await isHidden(page, '[data-game]'), true);
});

test('redraws never reassign the pictures of the chosen game', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const art = () => page.$$eval('[data-art]', (all) => all.map((i) => i.getAttribute('src')));
  assert.deepEqual(await art(), ['/art/tessaly/cover.webp', '/art/tessaly/logo.svg']);
  await page.evaluate(() => {
    window.__srcWrites = 0;
    new MutationObserver((records) => (window.__srcWrites += records.length)).observe(document.querySelector('[data-game]'), {
      subtree: true,
      attributeFilter: ['src'],
    });
  });
  for (const status of ['busy', 'paused', 'play']) await showLibrary(bridge, [game({ status })]);
  await bridge.emit('progress', progress({ total: 10, done: 1 }));
  assert.equal(await page.evaluate(() => window.__srcWrites), 0);
  await showLibrary(bridge, [game({ id: 'orvo' })]);
  assert.deepEqual(await art(), ['/art/orvo/cover.webp', '/art/orvo/logo.svg']);
});

test('a failed library refresh leaves the drawn library and tells why, except for "login"', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const cases = [
    ['offline', 'No hay conexión con Quorvane. Revisa tu conexión a internet.'],
    ['server', 'Algo ha fallado en el servidor. Prueba otra vez en un momento.'],
    ['login', null],
  ];
  for (const [code, message] of cases) {
    await page.evaluate(() => {
      const toast = document.querySelector('[data-toast]');
      toast.hidden = true;
      toast.textContent = '';
    });
    await bridge.set('Library', { error: code });
    await bridge.emit('library');
    assert.equal(await isHidden(page, '[data-toast]'), message === null, code);
    if (message) assert.equal(await textOf(page, '[data-toast]'), message, code);
    assert.equal(await textOf(page, '[data-status]'), 'Listo para jugar', code);
    assert.deepEqual(await visibleView(page), ['main'], code);
  }
});

test('an answer that arrives after the answer of a later refresh is set aside', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  await bridge.set('Library', { pending: true });
  await bridge.emit('library');
  await bridge.emit('library');
  // The newer call answers first; the older answer, arriving last, must not bring its list back.
  await bridge.settle('Library', { result: [game({ status: 'busy' })] }, 1);
  assert.equal(await textOf(page, '[data-action]'), 'Pausar');
  await bridge.settle('Library', { result: [game({ status: 'play' })] }, 0);
  assert.equal(await textOf(page, '[data-action]'), 'Pausar');
  // In order, each answer is drawn.
  await bridge.emit('library');
  await bridge.settle('Library', { result: [game({ status: 'running' })] });
  assert.equal(await textOf(page, '[data-action]'), 'Jugando…');
});
