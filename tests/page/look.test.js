// The look where the page relies on it: hidden elements, placement in the bar, cut lines, the
// notes box, the side list at the window's smallest size, stacking, the font and the wordmark.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, waitUntil } = require('./harness');
const { ACCOUNT, NO_UPDATE, session, game, openLibrary, cleanup, useBrowser } = require('./fixtures');

const env = useBrowser();

const box = (page, selector) =>
  page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  });

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.6, `${what}: ${actual} is not ${expected}`);

test('the markup: every hidden element stays hidden whatever its display, every button but the submit is type "button"', async (t) => {
  const { page } = cleanup(t, await openPage(env.browser, { url: env.site.url, bridge: { methodsAfterMs: 60000 } }));
  const seen = await page.evaluate(() => ({
    visible: [...document.querySelectorAll('[data-view]')].filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.dataset.view),
    hiddenShown: [...document.querySelectorAll('[hidden]')].filter((e) => getComputedStyle(e).display !== 'none').length,
    submits: [...document.querySelectorAll('button')].filter((b) => b.type !== 'button').map((b) => b.textContent),
    icons: [...document.querySelectorAll('svg')].map((s) => s.getAttribute('aria-hidden')),
    lang: document.documentElement.lang,
    title: document.title,
  }));
  assert.deepEqual(seen, {
    visible: ['boot'],
    hiddenShown: 0,
    submits: ['Iniciar sesión'],
    icons: ['true', 'true'],
    lang: 'es',
    title: 'Quorvane',
  });
  // The boot view keeps pulsing while the bridge is missing.
  assert.equal(await page.$eval('.boot__icon', (e) => getComputedStyle(e).animationIterationCount), 'infinite');
});

test('the bar keeps the offline notice by the wordmark and the update banner by the account button', async (t) => {
  const { page } = cleanup(
    t,
    await openLibrary(env.browser, env.site.url, {
      sessionFields: { offline: true },
      self: { ...NO_UPDATE, state: 'ready', version: '1.4.0' },
    }),
  );
  await waitUntil(page, 'the banner', () => !document.querySelector('[data-update]').hidden);
  const logo = await box(page, '.bar__logo');
  const offline = await box(page, '[data-offline]');
  const banner = await box(page, '[data-update]');
  const account = await box(page, '.bar .menu-wrap');
  const bar = await box(page, '.bar');
  near(offline.left, logo.right + 24, 'notice after the wordmark');
  near(banner.right + 16, account.left, 'banner before the account button');
  near(account.right, bar.right - 16, 'account button at the right end');

  // Without the banner the account button still sits at the right end.
  await page.$eval('[data-update]', (e) => (e.hidden = true));
  near((await box(page, '.bar .menu-wrap')).right, bar.right - 16, 'account button alone');

  // The letters' centre, not the drawing's box, sits on the bar's centre line.
  const letterCentre = logo.top + logo.height * 0.6486;
  near(letterCentre, bar.top + (bar.height - 1) / 2, 'wordmark letters centred');
});

test('at the smallest window the full bar fits: the offline notice gives way first', async (t) => {
  const { page } = cleanup(
    t,
    await openLibrary(env.browser, env.site.url, {
      locale: 'en-US',
      viewport: { width: 940, height: 600 },
      account: { ...ACCOUNT, name: 'Maximiliano Alejandro de la Santísima Trinidad' },
      sessionFields: { offline: true },
      self: { ...NO_UPDATE, state: 'downloading', version: '1.4.0' },
    }),
  );
  await waitUntil(page, 'the banner', () => !document.querySelector('[data-update]').hidden);
  const banner = await box(page, '[data-update]');
  const account = await box(page, '.bar .menu-wrap');
  near(account.right, 940 - 16, 'account button at the right end');
  near(banner.right + 16, account.left, 'banner before the account button');
  assert.equal(await page.$eval('[data-offline]', (e) => e.scrollWidth > e.clientWidth), true);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 940);
  near((await box(page, '[data-menu="game"]')).right, 940 - 36, 'three-dot button at the dock edge');
});

test('long lines are cut: the account name at 180 px, the detail line before the three-dot button', async (t) => {
  const longName = 'Maximiliano Alejandro de la Santísima Trinidad Fernández-Villaverde';
  const longDir = 'C:\\' + 'Carpeta muy larga\\'.repeat(30);
  const { page } = cleanup(
    t,
    await openLibrary(env.browser, env.site.url, {
      account: { ...ACCOUNT, name: longName },
      games: [game({ status: 'install', have: '', dir: longDir })],
      viewport: { width: 940, height: 600 },
    }),
  );
  const name = await page.$eval('.acct__name', (e) => ({
    width: e.getBoundingClientRect().width,
    cut: e.scrollWidth > e.clientWidth,
    overflow: getComputedStyle(e).textOverflow,
  }));
  assert.deepEqual(name, { width: 180, cut: true, overflow: 'ellipsis' });
  const detail = await page.$eval('[data-detail]', (e) => ({ cut: e.scrollWidth > e.clientWidth, overflow: getComputedStyle(e).textOverflow }));
  assert.deepEqual(detail, { cut: true, overflow: 'ellipsis' });
  const gear = await box(page, '[data-menu="game"]');
  near(gear.right, 940 - 36, 'three-dot button at the dock edge');
  near((await box(page, '[data-detail]')).height, 13 * 1.5, 'detail on one line');
});

test('notes longer than three lines scroll inside a box of three lines', async (t) => {
  const notes = ['Uno', 'Dos', 'Tres', 'Cuatro', 'Cinco'].join('\n');
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url, { games: [game({ notes })] }));
  const seen = await page.$eval('[data-notes-text]', (e) => ({
    height: e.getBoundingClientRect().height,
    scrolls: e.scrollHeight > e.clientHeight,
    overflow: getComputedStyle(e).overflowY,
  }));
  assert.deepEqual(seen, { height: 14 * 1.5 * 3, scrolls: true, overflow: 'auto' });
});

test('at the smallest window eight tiles fit and the side list never scrolls', async (t) => {
  const games = Array.from({ length: 10 }, (_, i) => game({ id: `juego-${i}`, name: `Juego ${i}` }));
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url, { games, viewport: { width: 940, height: 600 } }));
  const bottoms = await page.$$eval('[data-games] button', (all) => all.map((b) => b.getBoundingClientRect().bottom));
  assert.equal(bottoms.length, 10);
  assert.ok(bottoms[7] <= 600, `the eighth tile ends at ${bottoms[7]}`);
  assert.equal(await page.$eval('[data-games]', (e) => getComputedStyle(e).overflowY), 'hidden');
  // The dock keeps its place at the bottom; the hero gives way.
  near((await box(page, '.dock')).bottom, 600, 'dock at the window bottom');
  // The chosen tile's ring: 2 px of the page colour, then 2 px of violet.
  const ring = await page.$eval('[data-games] button[aria-current="true"]', (b) => getComputedStyle(b).boxShadow);
  assert.equal(ring, 'rgb(13, 18, 32) 0px 0px 0px 2px, rgb(124, 107, 255) 0px 0px 0px 4px');
});

test('a message in the login error line does not move the card', async (t) => {
  const { page } = cleanup(t, await openPage(env.browser, { url: env.site.url, bridge: { answers: { Start: { result: session() } } } }));
  await waitUntil(page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
  const before = await box(page, '[data-login]');
  await page.click('[data-login-submit]');
  assert.notEqual(await page.textContent('[data-login-error]'), '');
  assert.deepEqual(await box(page, '[data-login]'), before);
});

test('stacking: the dialog covers the toast, the toast the menus, the menus the page', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const levels = await page.evaluate(() =>
    ['[data-dialog]', '[data-toast]', '.menu', '.drag-strip'].map((s) => getComputedStyle(document.querySelector(s)).zIndex),
  );
  assert.deepEqual(levels, ['60', '50', '20', '2']);
  await bridge.emit('failed', { game: 'tessaly', code: 'disk' });
  await page.click('[data-menu="game"]');
  await page.click('[data-do="uninstall"]');
  const toast = await box(page, '[data-toast]');
  const top = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y).closest('[data-dialog], [data-toast]')?.hasAttribute('data-dialog'),
    [toast.left + toast.width / 2, toast.top + toast.height / 2],
  );
  assert.equal(top, true);
});

test('the page uses its own Inter font and the wordmark keeps its drawing box', async (t) => {
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const font = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`);
    return { faces, body: getComputedStyle(document.body).fontFamily.split(',')[0] };
  });
  assert.deepEqual(font, { faces: ['Inter 400 800 loaded'], body: 'Inter' });
  assert.ok(env.site.requests.includes('/fonts/inter-latin.woff2'));
  const response = await page.request.get(env.site.url + 'img/quorvane-wordmark-white.svg');
  assert.match(await response.text(), /viewBox="0 0 402\.6 81\.1"/);
});
