// Records as the backend answers them, and a page opened straight into the library.
'use strict';

const { before, after } = require('node:test');
const { servePage, launchBrowser, openPage, waitUntil } = require('./harness');

const SERVER = 'https://quorvane.test';

const ACCOUNT = { id: 'u-17', name: 'marta Ruiz', email: 'marta@example.com' };

function session(overrides = {}) {
  return {
    account: null,
    email: '',
    offline: false,
    platform: 'windows',
    version: '1.3.0',
    server: SERVER,
    ...overrides,
  };
}

function game(overrides = {}) {
  const id = overrides.id || 'tessaly';
  return {
    id,
    name: 'Tessaly',
    tagline: 'Una isla, mil caminos.',
    site: `https://${id}.test`,
    art: `/art/${id}/`,
    status: 'play',
    closed: '',
    dir: `C:\\Juegos\\${id}`,
    version: '1.4',
    size: 1500000000,
    notes: 'Nuevo mapa.\nArreglos de red.',
    have: '1.4',
    price: '19,99 €',
    store: `${SERVER}/es/store/${id}/`,
    wanted: false,
    progress: null,
    ...overrides,
  };
}

function progress(overrides = {}) {
  return { game: 'tessaly', phase: 'downloading', done: 0, total: 0, speed: 0, eta: -1, paused: false, ...overrides };
}

const NO_UPDATE = { state: '', version: '', notes: '', required: false, page: '' };

// Opens the page signed in, with `games` as the library, and waits until the first library answer
// is drawn.
async function openLibrary(browser, url, { games = [game()], self = NO_UPDATE, account = ACCOUNT, sessionFields = {}, ...rest } = {}) {
  const opened = await openPage(browser, {
    url,
    ...rest,
    bridge: {
      answers: {
        Start: { result: session({ account, email: account.email, ...sessionFields }) },
        Library: { result: games },
        SelfUpdateState: { result: self },
        CheckServers: { result: {} },
      },
    },
  });
  await waitUntil(
    opened.page,
    'the library to be drawn',
    () => !document.querySelector('[data-view="main"]').hidden && window.__fake.calls.some((c) => c.method === 'Library'),
  );
  await opened.page.evaluate(() => window.__settle());
  return opened;
}

module.exports = { SERVER, ACCOUNT, NO_UPDATE, session, game, progress, openLibrary };

// Closes the page's context when the test ends, and fails the test on any uncaught page error.
function cleanup(t, opened) {
  t.after(async () => {
    const errors = opened.errors.map(String);
    await opened.context.close();
    if (errors.length) throw new Error('errors in the page: ' + errors.join('; '));
  });
  return opened;
}

// One browser and one page server for a test file: `env.browser` and `env.site` once its tests run.
function useBrowser() {
  const env = {};
  before(async () => {
    env.browser = await launchBrowser();
    env.site = await servePage();
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.close();
  });
  return env;
}

// Makes the next library answer `games` and has the page reload it, as the backend's event does.
async function showLibrary(bridge, games) {
  await bridge.set('Library', { result: games });
  await bridge.emit('library');
}

Object.assign(module.exports, { cleanup, useBrowser, showLibrary });
