// What the player's clicks and keys do: actions, game menu, dialog, menus, web links, the update
// banner, the purchase watch, window focus, and the messages for every error code.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, waitUntil, textOf, isHidden } = require('./harness');
const { SERVER, session, game, progress, openLibrary, cleanup, useBrowser, showLibrary } = require('./fixtures');

const env = useBrowser();

// Calls made since `mark` (a count of calls), without the library's own reloads.
async function callsSince(bridge, mark) {
  return (await bridge.calls()).slice(mark).map((c) => [c.method, ...c.args]);
}

const hideToast = (page) =>
  page.evaluate(() => {
    const toast = document.querySelector('[data-toast]');
    toast.hidden = true;
    toast.textContent = '';
  });

const toastText = async (page) => ((await isHidden(page, '[data-toast]')) ? null : textOf(page, '[data-toast]'));

test('the action button calls the backend by the status of the chosen game', async (t) => {
  const cases = [
    ['buy', ['OpenWeb', `${SERVER}/es/store/tessaly/`]],
    ['install', ['Install', 'tessaly']],
    ['update', ['Install', 'tessaly']],
    ['paused', ['Install', 'tessaly']],
    ['busy', ['Pause', 'tessaly']],
    ['play', ['Play', 'tessaly']],
    ['something-new', null],
  ];
  // On the fake clock: "buy" starts the purchase watch, whose refresh must not land among the
  // later cases however slowly they run.
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { clock: true }));
  for (const [status, call] of cases) {
    await showLibrary(bridge, [game({ status })]);
    const mark = (await bridge.calls()).length;
    await page.click('[data-action]');
    await page.evaluate(() => window.__settle());
    assert.deepEqual(await callsSince(bridge, mark), call ? [call] : [], status);
  }
});

test('failed actions show their message as a toast; Pause and a ShowFolder that reached no folder show nothing', async (t) => {
  const cases = [
    ['Install', 'install', (page) => page.click('[data-action]'), 'space:1500000000',
      'No hay espacio suficiente en el disco: faltan 1,5 GB.'],
    ['Play', 'play', (page) => page.click('[data-action]'), 'server_down',
      'El servidor del juego está apagado ahora mismo. Podrás entrar en cuanto vuelva.'],
    ['Repair', 'play', (page) => menuItem(page, 'repair'), 'running', 'Cierra el juego antes de hacer esto.'],
    ['ChooseFolder', 'install', (page) => menuItem(page, 'choose'), 'installed',
      'Para cambiar la carpeta, desinstala antes el juego.'],
    ['ChooseFolder', 'install', (page) => page.click('[data-detail] button'), 'disk',
      'No se puede escribir en la carpeta del juego. Elige otra carpeta.'],
    ['Move', 'play', (page) => menuItem(page, 'move'), 'not_empty',
      'Elige una carpeta vacía que no esté dentro de la del juego.'],
    ['Move', 'play', (page) => menuItem(page, 'move'), 'running', 'Cierra el juego antes de hacer esto.'],
    ['Pause', 'busy', (page) => page.click('[data-action]'), 'server', null],
    ['ShowFolder', 'play', (page) => menuItem(page, 'folder'), 'server', null],
    // The system could not show it: the player is told where to find it by hand.
    ['ShowFolder', 'play', (page) => menuItem(page, 'folder'), 'folder',
      'No se pudo abrir la carpeta en el explorador de archivos. La carpeta es C:\\Juegos\\tessaly.'],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  for (const [method, status, act, code, message] of cases) {
    await showLibrary(bridge, [game({ status, have: status === 'install' ? '' : '1.4' })]);
    await hideToast(page);
    await bridge.set(method, { error: code });
    const mark = (await bridge.calls(method)).length;
    await act(page);
    await page.evaluate(() => window.__settle());
    assert.equal((await bridge.calls(method)).length, mark + 1, method);
    assert.equal(await toastText(page), message, `${method} ${code}`);
  }
});

async function menuItem(page, what) {
  await page.click('[data-menu="game"]');
  await page.click(`[data-menu-panel="game"] [data-do="${what}"]`);
}

test('every error code has its message; unknown and malformed codes get the server message', async (t) => {
  const SERVER_MSG = 'Algo ha fallado en el servidor. Prueba otra vez en un momento.';
  const cases = [
    ['credentials', 'El correo o la contraseña no son correctos.'],
    ['too_many', 'Demasiados intentos seguidos. Espera unos minutos y vuelve a probar.'],
    ['banned', 'Esta cuenta está suspendida.'],
    ['offline', 'No hay conexión con Quorvane. Revisa tu conexión a internet.'],
    ['server', SERVER_MSG],
    ['login', 'Tu sesión ha caducado. Vuelve a iniciar sesión.'],
    ['not_found', 'Este juego todavía no está disponible para tu sistema.'],
    ['corrupt', 'Un archivo llegó dañado varias veces. Prueba de nuevo dentro de un rato.'],
    ['disk', 'No se puede escribir en la carpeta del juego. Elige otra carpeta.'],
    ['running', 'Cierra el juego antes de hacer esto.'],
    ['busy', 'Espera a que termine lo que está haciendo el launcher.'],
    ['launch', 'No se pudo abrir el juego. Prueba con «Reparar».'],
    ['not_installed', 'El juego no está instalado.'],
    ['installed', 'Para cambiar la carpeta, desinstala antes el juego.'],
    ['bad_path', 'La versión publicada tiene un archivo no válido. Avisa al equipo.'],
    ['unsigned', 'Esta versión no lleva la firma de Quorvane y no se instala. Avisa al equipo.'],
    ['not_owned', 'Este juego todavía no está en tu cuenta de Quorvane.'],
    ['server_down', 'El servidor del juego está apagado ahora mismo. Podrás entrar en cuanto vuelva.'],
    ['launcher_old',
      'Este launcher es demasiado antiguo para jugar. Pulsa «Reiniciar» arriba cuando el nuevo esté listo.'],
    ['not_ready', 'El launcher nuevo todavía se está descargando.'],
    ['folder', 'No se pudo abrir la carpeta en el explorador de archivos.'],
    ['not_empty', 'Elige una carpeta vacía que no esté dentro de la del juego.'],
    ['space:1500000000', 'No hay espacio suficiente en el disco: faltan 1,5 GB.'],
    ['space:999500tail', 'No hay espacio suficiente en el disco: faltan 1000 KB.'],
    ['space:', SERVER_MSG],
    ['space:abc', SERVER_MSG],
    ['', SERVER_MSG],
    ['no_such_code', SERVER_MSG],
    ['constructor', SERVER_MSG],
    ['respuesta del servidor: json: fin inesperado', SERVER_MSG],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const seen = [];
  for (const [code] of cases) {
    await bridge.emit('failed', { game: 'ghost', code });
    seen.push([code, await toastText(page)]);
  }
  assert.deepEqual(seen, cases);

  // A known game gets its name in front; a payload without a code is a server failure.
  await bridge.emit('failed', { game: 'tessaly', code: 'corrupt' });
  assert.equal(await toastText(page), 'Tessaly: Un archivo llegó dañado varias veces. Prueba de nuevo dentro de un rato.');
  await bridge.emit('failed', { game: 'tessaly' });
  assert.equal(await toastText(page), `Tessaly: ${SERVER_MSG}`);
});

test('the code of a rejection is its message, or the rejected value itself, else "server"', async (t) => {
  const SERVER_MSG = 'Algo ha fallado en el servidor. Prueba otra vez en un momento.';
  const cases = [
    ['new Error("busy")', 'Espera a que termine lo que está haciendo el launcher.'],
    ['"launch"', 'No se pudo abrir el juego. Prueba con «Reparar».'],
    ['new Error("")', SERVER_MSG],
    ['undefined', SERVER_MSG],
    ['null', SERVER_MSG],
    ['{}', SERVER_MSG],
  ];
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url));
  for (const [rejection, message] of cases) {
    await hideToast(page);
    await page.evaluate((r) => {
      // eslint-disable-next-line no-new-func
      window.quorvane.Play = () => Promise.reject(new Function(`return ${r}`)());
    }, rejection);
    await page.click('[data-action]');
    await page.evaluate(() => window.__settle());
    assert.equal(await toastText(page), message, rejection);
  }
  // A method that throws at once is a failure like any other.
  await hideToast(page);
  await page.evaluate(() => {
    window.quorvane.Play = () => {
      throw new Error('offline');
    };
  });
  await page.click('[data-action]');
  await page.evaluate(() => window.__settle());
  assert.equal(await toastText(page), 'No hay conexión con Quorvane. Revisa tu conexión a internet.');
});

test('the game menu acts on the chosen game and closes; a disabled item does nothing', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [game({ status: 'play' })] }));
  for (const [item, method] of [['folder', 'ShowFolder'], ['repair', 'Repair']]) {
    const mark = (await bridge.calls()).length;
    await menuItem(page, item);
    await page.evaluate(() => window.__settle());
    assert.deepEqual(await callsSince(bridge, mark), [[method, 'tessaly']], item);
    assert.equal(await isHidden(page, '[data-menu-panel="game"]'), true, item);
    assert.equal(await page.getAttribute('[data-menu="game"]', 'aria-expanded'), 'false', item);
  }

  // "choose" is disabled for an installed game: pressing it leaves the menu open and calls nothing.
  const mark = (await bridge.calls()).length;
  await page.click('[data-menu="game"]');
  await page.click('[data-menu-panel="game"] [data-do="choose"]', { force: true });
  await page.evaluate(() => window.__settle());
  assert.deepEqual(await callsSince(bridge, mark), []);
  assert.equal(await isHidden(page, '[data-menu-panel="game"]'), false);
});

test('the menu entries: the game menu and the account menu show the stored setting and turn it on and off', async (t) => {
  const games = [game(), game({ id: 'orvo', name: 'Orvo' })];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games }));
  const checked = async () => ({
    game: await page.getAttribute('[data-menu-entry]', 'aria-checked'),
    all: await page.getAttribute('[data-menu-entries]', 'aria-checked'),
  });
  // Nothing stored: every game is in the menu.
  assert.deepEqual(await checked(), { game: 'true', all: 'true' });
  assert.equal(await textOf(page, '[data-menu-entry]'), 'En el menú de aplicaciones');

  const steps = [
    ['game', ['SetMenuEntry', 'tessaly', false], { all: true, off: ['tessaly'] }, { game: 'false', all: 'true' }],
    ['game', ['SetMenuEntry', 'tessaly', true], { all: true, off: [] }, { game: 'true', all: 'true' }],
    ['acct', ['SetMenuEntry', '', false], { all: false, off: [] }, { game: 'false', all: 'false' }],
    ['acct', ['SetMenuEntry', '', true], { all: true, off: ['orvo'] }, { game: 'true', all: 'true' }],
  ];
  for (const [menu, call, stored, shown] of steps) {
    await bridge.set('MenuEntries', { result: stored });
    const mark = (await bridge.calls()).length;
    await page.click(`[data-menu="${menu}"]`);
    await page.click(menu === 'game' ? '[data-menu-entry]' : '[data-menu-entries]');
    await page.evaluate(() => window.__settle());
    assert.deepEqual(await callsSince(bridge, mark), [call, ['MenuEntries']], call.join(' '));
    assert.deepEqual(await checked(), shown, call.join(' '));
    assert.equal(await isHidden(page, `[data-menu-panel="${menu}"]`), true, call.join(' '));
  }
  // The other game's own setting shows when it is chosen.
  await page.click('[data-games] button[title="Orvo"]');
  assert.deepEqual(await checked(), { game: 'false', all: 'true' });

  await bridge.set('SetMenuEntry', { error: 'disk' });
  await page.click('[data-menu="game"]');
  await page.click('[data-menu-entry]');
  await page.evaluate(() => window.__settle());
  assert.equal(await toastText(page), 'No se puede escribir en la carpeta del juego. Elige otra carpeta.');
});

test('the menu entries are the Start menu on Windows', async (t) => {
  const userAgent = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url, { userAgent }));
  assert.equal(await textOf(page, '[data-menu-entry]'), 'En el menú Inicio');
  assert.equal(await textOf(page, '[data-menu-entries]'), 'Juegos en el menú Inicio');
});

test('uninstalling asks first; Escape and "Cancelar" keep the game, the backdrop does nothing', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [game({ dir: 'D:\\Juegos de Ana\\Tessaly' })] }));
  const dialogShown = async () => !(await isHidden(page, '[data-dialog]'));

  await menuItem(page, 'uninstall');
  assert.equal(await dialogShown(), true);
  assert.equal(await textOf(page, '[data-dialog-title]'), '¿Desinstalar Tessaly?');
  assert.equal(
    await textOf(page, '[data-dialog-text]'),
    'Se borran los archivos del juego de D:\\Juegos de Ana\\Tessaly. Tu cuenta y tu progreso en el juego no se tocan.',
  );
  assert.equal(await textOf(page, '[data-dialog-yes]'), 'Desinstalar');
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-dialog-no')), true);

  await page.mouse.click(5, 5); // the backdrop
  assert.equal(await dialogShown(), true);
  await page.keyboard.press('Escape');
  assert.equal(await dialogShown(), false);

  await menuItem(page, 'uninstall');
  await page.click('[data-dialog-no]');
  assert.equal(await dialogShown(), false);
  assert.deepEqual(await bridge.calls('Uninstall'), []);

  // A cancelled dialog left no action behind: confirming the next one uninstalls once.
  await menuItem(page, 'uninstall');
  await bridge.set('Uninstall', { error: 'busy' });
  await page.click('[data-dialog-yes]');
  await page.evaluate(() => window.__settle());
  assert.equal(await dialogShown(), false);
  assert.deepEqual(await bridge.calls('Uninstall'), [['tessaly']]);
  assert.equal(await toastText(page), 'Espera a que termine lo que está haciendo el launcher.');
});

test('discarding a paused download asks as an uninstall does and says the space it freed', async (t) => {
  const paused = game({ status: 'paused', have: '', progress: progress({ done: 590000000, total: 1500000000 }) });
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [paused] }));
  await menuItem(page, 'uninstall');
  assert.equal(await textOf(page, '[data-dialog-title]'), '¿Desinstalar Tessaly?');
  await hideToast(page);
  await page.click('[data-dialog-yes]');
  await page.evaluate(() => window.__settle());
  assert.deepEqual(await bridge.calls('Uninstall'), [['tessaly']]);
  assert.equal(await toastText(page), 'Descarga descartada · 590 MB liberados.');
});

test('menus open one at a time, stay open for clicks inside, close outside and on Escape', async (t) => {
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const open = () =>
    page.evaluate(() => ({
      panels: [...document.querySelectorAll('[data-menu-panel]')].filter((p) => !p.hidden).map((p) => p.dataset.menuPanel),
      expanded: [...document.querySelectorAll('[data-menu]')]
        .filter((b) => b.getAttribute('aria-expanded') === 'true')
        .map((b) => b.dataset.menu),
    }));
  const none = { panels: [], expanded: [] };

  await page.click('[data-menu="acct"]');
  assert.deepEqual(await open(), { panels: ['acct'], expanded: ['acct'] });
  await page.click('[data-menu="acct"]');
  assert.deepEqual(await open(), none);

  await page.click('[data-menu="acct"]');
  await page.click('[data-menu="game"]');
  assert.deepEqual(await open(), { panels: ['game'], expanded: ['game'] });

  await page.click('[data-menu="acct"]');
  await page.click('.menu__head');
  assert.deepEqual(await open(), { panels: ['acct'], expanded: ['acct'] });
  await page.click('[data-tagline]', { force: true });
  assert.deepEqual(await open(), none);

  await page.click('[data-menu="game"]');
  await page.keyboard.press('Escape');
  assert.deepEqual(await open(), none);
});

test('web links open the service or the game site through the backend, never in the page', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [game({ site: 'https://tessaly.test' })] }));
  const cases = [
    [async () => {
      await page.click('[data-menu="acct"]');
      await page.click('[data-web="/es/account/"]');
    }, `${SERVER}/es/account/`],
    [() => page.click('[data-site="/"]'), 'https://tessaly.test/'],
    [() => page.click('[data-site="/wiki/"]'), 'https://tessaly.test/wiki/'],
    [() => page.click('[data-site="/foro/"]'), 'https://tessaly.test/foro/'],
  ];
  for (const [act, address] of cases) {
    const mark = (await bridge.calls('OpenWeb')).length;
    await act();
    await page.evaluate(() => window.__settle());
    assert.deepEqual((await bridge.calls('OpenWeb')).slice(mark), [[address]]);
  }
  assert.equal(await isHidden(page, '[data-menu-panel="acct"]'), true);
  assert.equal(new URL(page.url()).hash, '');

  // The sign-up link on the login view, reached by signing out.
  await page.click('[data-menu="acct"]');
  await page.click('[data-logout]');
  await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  await page.click('[data-web="/es/account/signup/"]');
  await page.evaluate(() => window.__settle());
  assert.deepEqual((await bridge.calls('OpenWeb')).at(-1), [`${SERVER}/es/account/signup/`]);
  assert.equal(new URL(page.url()).hash, '');
});

test('the update banner follows the self-update state', async (t) => {
  const self = (fields) => ({ state: '', version: '1.4.0', notes: 'Más rápido.', required: false, page: `${SERVER}/es/launcher/`, ...fields });
  const cases = [
    [self({ state: '' }), null],
    [self({ state: 'downloading' }), { text: 'Descargando el launcher 1.4.0…', button: null, required: false }],
    [self({ state: 'ready' }), { text: 'Launcher 1.4.0 listo', button: 'Reiniciar', required: false }],
    [self({ state: 'manual' }), { text: 'Hay un launcher nuevo: 1.4.0', button: 'Descargar', required: false }],
    [self({ state: 'failed', required: true }), { text: 'Hay un launcher nuevo: 1.4.0', button: 'Descargar', required: true }],
  ];
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const banner = () =>
    page.evaluate(() => {
      const b = document.querySelector('[data-update]');
      const button = document.querySelector('[data-update-do]');
      if (b.hidden) return null;
      return {
        text: document.querySelector('[data-update-text]').textContent,
        button: button.hidden ? null : button.textContent,
        required: b.classList.contains('is-required'),
        title: b.title,
      };
    });
  for (const [record, want] of cases) {
    await bridge.set('SelfUpdateState', { result: record });
    await bridge.emit('launcher');
    assert.deepEqual(await banner(), want && { ...want, title: 'Más rápido.' }, record.state);
  }

  // The button: "Reiniciar" restarts (a failure as a toast); "Descargar" opens the page, if any.
  await bridge.set('SelfUpdateState', { result: self({ state: 'ready' }) });
  await bridge.emit('launcher');
  await bridge.set('RestartToUpdate', { error: 'not_ready' });
  await page.click('[data-update-do]');
  await page.evaluate(() => window.__settle());
  assert.equal((await bridge.calls('RestartToUpdate')).length, 1);
  assert.equal(await toastText(page), 'El launcher nuevo todavía se está descargando.');

  await bridge.set('SelfUpdateState', { result: self({ state: 'manual' }) });
  await bridge.emit('launcher');
  await page.click('[data-update-do]');
  await page.evaluate(() => window.__settle());
  assert.deepEqual(await bridge.calls('OpenWeb'), [[`${SERVER}/es/launcher/`]]);

  await bridge.set('SelfUpdateState', { result: self({ state: 'manual', page: '' }) });
  await bridge.emit('launcher');
  await page.click('[data-update-do]');
  await page.evaluate(() => window.__settle());
  assert.equal((await bridge.calls('OpenWeb')).length, 1);
});

test('the toast stays 7 s after its latest message', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { clock: true }));
  await bridge.emit('failed', { game: 'ghost', code: 'disk' });
  await page.clock.runFor(6000);
  await bridge.emit('failed', { game: 'ghost', code: 'corrupt' });
  assert.equal(await toastText(page), 'Un archivo llegó dañado varias veces. Prueba de nuevo dentro de un rato.');
  await page.clock.runFor(6000);
  assert.notEqual(await toastText(page), null, 'hidden by the first message\'s timer');
  await page.clock.runFor(1100);
  assert.equal(await toastText(page), null);
});

test('buying starts one purchase watch, which refreshes every 5 s until nothing is for sale', async (t) => {
  const kel = game({ id: 'kel', name: 'Kel', status: 'buy', have: '' });
  const orvo = game({ id: 'orvo', name: 'Orvo', status: 'buy', have: '' });
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { clock: true, games: [kel, orvo] }));
  const libraryCalls = async () => (await bridge.calls('Library')).length;
  const tick = async () => {
    await page.clock.runFor(5000);
    await page.evaluate(() => window.__settle());
  };

  await page.click('[data-action]');
  await page.click('[data-action]');
  assert.equal((await bridge.calls('OpenWeb')).length, 2);
  let calls = await libraryCalls();
  await tick();
  assert.equal(await libraryCalls(), calls + 1, 'one watch, one refresh per tick');

  // One game bought, the other still for sale: the watch goes on.
  await bridge.set('Library', { result: [{ ...kel, status: 'install' }, orvo] });
  await tick();
  await tick();
  assert.equal(await libraryCalls(), calls + 3);

  // A failed refresh leaves the list as it was, so the watch goes on.
  await bridge.set('Library', { error: 'offline' });
  await tick();
  assert.equal(await libraryCalls(), calls + 4);

  await bridge.set('Library', { result: [{ ...kel, status: 'install' }, { ...orvo, status: 'install' }] });
  await tick();
  calls = await libraryCalls();
  await tick();
  await tick();
  assert.equal(await libraryCalls(), calls, 'the watch stopped');
});

test('window focus refreshes while a game is for sale, else checks the servers while signed in', async (t) => {
  const focus = (page) =>
    page.evaluate(async () => {
      window.dispatchEvent(new Event('focus'));
      await window.__settle();
    });
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  await bridge.set('CheckServers', { error: 'offline' });
  let mark = (await bridge.calls()).length;
  await focus(page);
  assert.deepEqual(await callsSince(bridge, mark), [['CheckServers']]);
  assert.equal(await toastText(page), null, 'a failed server check is ignored');

  await showLibrary(bridge, [game({ status: 'buy', have: '' })]);
  mark = (await bridge.calls()).length;
  await focus(page);
  assert.deepEqual(await callsSince(bridge, mark), [['Library']]);

  // Signed out with nothing for sale: nothing at all.
  await showLibrary(bridge, [game()]);
  await bridge.emit('session');
  mark = (await bridge.calls()).length;
  await focus(page);
  assert.deepEqual(await callsSince(bridge, mark), []);
});

test('a purchase watch outliving a sign-out asks nothing until someone signs in again', async (t) => {
  const { page, bridge } = cleanup(
    t,
    await openPage(env.browser, {
      url: env.site.url,
      clock: true,
      bridge: {
        answers: {
          Start: { result: session({ account: { name: 'Ana', email: 'ana@example.com' } }) },
          Library: { result: [game({ status: 'buy', have: '' })] },
          SelfUpdateState: { result: {} },
          Login: { result: { name: 'Ana', email: 'ana@example.com' } },
        },
      },
    }),
  );
  await waitUntil(page, 'the library', () => document.querySelector('[data-action]').textContent.startsWith('Comprar'));
  await page.click('[data-action]');
  await page.click('[data-menu="acct"]');
  await page.click('[data-logout]');
  await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  const calls = (await bridge.calls('Library')).length;
  await page.clock.runFor(15000);
  await page.evaluate(() => window.__settle());
  assert.equal((await bridge.calls('Library')).length, calls);
  assert.equal(await textOf(page, '[data-login-error]'), '');

  // Signed in again, the same watch refreshes again.
  await page.fill('#email', 'ana@example.com');
  await page.fill('#password', 'secreto');
  await page.click('[data-login-submit]');
  await waitUntil(page, 'the main view', () => !document.querySelector('[data-view="main"]').hidden);
  const afterLogin = (await bridge.calls('Library')).length;
  await page.clock.runFor(5000);
  await page.evaluate(() => window.__settle());
  assert.equal((await bridge.calls('Library')).length, afterLogin + 1);
});
