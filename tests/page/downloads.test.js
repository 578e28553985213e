// The download settings dialog of the account menu: what it shows of the backend's answer, what
// it sends, what it refuses before sending, and how it closes.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { textOf, isHidden } = require('./harness');
const { openLibrary, cleanup, useBrowser } = require('./fixtures');

const env = useBrowser();

const BAD = 'Ese límite no vale: escribe una velocidad entre 0,01 y 10 000 MB/s.';

const stored = (overrides = {}) => ({ limit: 0, whilePlaying: 'continue', playingLimit: 0, ...overrides });

async function openDownloads(page, bridge, answer) {
  if (answer) await bridge.set('GetDownloadSettings', { result: answer });
  await page.click('[data-menu="acct"]');
  await page.click('[data-downloads-open]');
  await page.evaluate(() => window.__settle());
}

// What the dialog shows: its fields, the checked choice and whether it is open.
const shown = (page) =>
  page.evaluate(() => ({
    open: !document.querySelector('[data-downloads]').hidden,
    limit: document.querySelector('[data-downloads-limit]').value,
    playing: document.querySelector('[data-downloads-playing]').value,
    choice: [...document.querySelectorAll('[name="while-playing"]')].filter((r) => r.checked).map((r) => r.value),
  }));

// Types and clicks as the player would, in the order the members are written.
async function fill(page, typed) {
  for (const [what, value] of Object.entries(typed)) {
    if (what === 'limit') await page.fill('[data-downloads-limit]', value);
    else if (what === 'playing') await page.fill('[data-downloads-playing]', value);
    else await page.check(`[name="while-playing"][value="${value}"]`);
  }
}

async function save(page) {
  await page.click('[data-downloads-save]');
  await page.evaluate(() => window.__settle());
}

test('the dialog opens from the account menu on the settings as the backend holds them', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const cases = [
    [stored(), { open: true, limit: '', playing: '', choice: ['continue'] }],
    [stored({ limit: 20000000, whilePlaying: 'limit', playingLimit: 2500000 }), { open: true, limit: '20', playing: '2,5', choice: ['limit'] }],
    [stored({ limit: 12345678, whilePlaying: 'pause' }), { open: true, limit: '12,35', playing: '', choice: ['pause'] }],
    // Five digits stay without a group separator, which would read back as a decimal point.
    [stored({ limit: 10000000000, playingLimit: 10000 }), { open: true, limit: '10000', playing: '0,01', choice: ['continue'] }],
    // A choice the page does not know is what the backend makes of it.
    [stored({ whilePlaying: 'slower' }), { open: true, limit: '', playing: '', choice: ['continue'] }],
  ];
  for (const [answer, expected] of cases) {
    await openDownloads(page, bridge, answer);
    assert.deepEqual(await shown(page), expected, JSON.stringify(answer));
    assert.equal(await isHidden(page, '[data-menu-panel="acct"]'), true, 'the menu closes');
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-downloads-limit')), true);
    await page.click('[data-downloads-cancel]');
  }
  assert.deepEqual(await bridge.calls('SetDownloadSettings'), []);
});

test('saving sends the rates in bytes per second and closes', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  await bridge.set('SetDownloadSettings', { result: stored() });
  const cases = [
    [{ limit: '', playing: '', choice: 'continue' }, stored()],
    [{ limit: '20', playing: '', choice: 'continue' }, stored({ limit: 20000000 })],
    [{ limit: '1,5', playing: '0.5', choice: 'limit' }, stored({ limit: 1500000, whilePlaying: 'limit', playingLimit: 500000 })],
    [{ limit: ' 0,01 ', playing: '10000', choice: 'pause' }, stored({ limit: 10000, whilePlaying: 'pause', playingLimit: 10000000000 })],
    // Typing a lower limit chooses it.
    [{ limit: '8', choice: 'pause', playing: '2' }, stored({ limit: 8000000, whilePlaying: 'limit', playingLimit: 2000000 })],
  ];
  for (const [typed, sent] of cases) {
    await openDownloads(page, bridge, stored());
    await fill(page, typed);
    await save(page);
    assert.equal((await shown(page)).open, false, JSON.stringify(typed));
    assert.deepEqual((await bridge.calls('SetDownloadSettings')).pop(), [sent], JSON.stringify(typed));
  }
  // Enter in a field saves as the button does.
  await openDownloads(page, bridge, stored());
  await page.fill('[data-downloads-limit]', '3');
  await page.press('[data-downloads-limit]', 'Enter');
  await page.evaluate(() => window.__settle());
  assert.deepEqual((await bridge.calls('SetDownloadSettings')).pop(), [stored({ limit: 3000000 })]);
});

test('a rate the backend would refuse is told in the dialog and nothing is sent', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const cases = [
    [{ limit: '-3' }, 'data-downloads-limit'],
    [{ limit: 'mucho' }, 'data-downloads-limit'],
    [{ limit: '1,2,3' }, 'data-downloads-limit'],
    [{ limit: '0,001' }, 'data-downloads-limit'],
    [{ limit: '10000,5' }, 'data-downloads-limit'],
    [{ limit: '0' }, 'data-downloads-limit'],
    [{ playing: '', choice: 'limit' }, 'data-downloads-playing'],
    [{ playing: 'x', choice: 'pause' }, 'data-downloads-playing'],
    [{ choice: 'limit', playing: '0' }, 'data-downloads-playing'],
  ];
  for (const [typed, focused] of cases) {
    await openDownloads(page, bridge, stored());
    await fill(page, typed);
    await save(page);
    assert.equal((await shown(page)).open, true, JSON.stringify(typed));
    assert.equal(await textOf(page, '[data-downloads-error]'), BAD, JSON.stringify(typed));
    assert.equal(await page.evaluate((a) => document.activeElement.hasAttribute(a), focused), true, JSON.stringify(typed));
    await page.click('[data-downloads-cancel]');
  }
  assert.deepEqual(await bridge.calls('SetDownloadSettings'), []);

  // Opened again, the dialog starts without the message.
  await openDownloads(page, bridge, stored());
  assert.equal(await textOf(page, '[data-downloads-error]'), '');
});

test("the backend's refusal stays in the open dialog; Escape and Cancelar close it unsaved", async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  await openDownloads(page, bridge, stored());
  await bridge.set('SetDownloadSettings', { error: 'disk' });
  await fill(page, { limit: '5' });
  await save(page);
  assert.equal((await shown(page)).open, true);
  assert.equal(await textOf(page, '[data-downloads-error]'), 'No se puede escribir en la carpeta del juego. Elige otra carpeta.');
  assert.equal(await page.$eval('[data-downloads-save]', (b) => b.disabled), false);

  await page.keyboard.press('Escape');
  assert.equal((await shown(page)).open, false);
  await openDownloads(page, bridge, stored());
  await page.click('[data-downloads-cancel]');
  assert.equal((await shown(page)).open, false);
  assert.equal((await bridge.calls('SetDownloadSettings')).length, 1);

  // A failed look at the settings opens nothing and says why.
  await bridge.set('GetDownloadSettings', { error: 'server' });
  await openDownloads(page, bridge);
  assert.equal((await shown(page)).open, false);
  assert.equal(await textOf(page, '[data-toast]'), 'Algo ha fallado en el servidor. Prueba otra vez en un momento.');
});

test('a save pending at the backend is sent once however often it is asked for', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url));
  await openDownloads(page, bridge, stored());
  await bridge.set('SetDownloadSettings', { pending: true });
  await fill(page, { limit: '4' });
  await page.click('[data-downloads-save]');
  await page.press('[data-downloads-limit]', 'Enter');
  assert.equal(await page.$eval('[data-downloads-save]', (b) => b.disabled), true);
  await bridge.settle('SetDownloadSettings', { result: stored({ limit: 4000000 }) });
  assert.equal((await bridge.calls('SetDownloadSettings')).length, 1);
  assert.equal((await shown(page)).open, false);
});

test('the dialog in English', async (t) => {
  const { page, bridge } = cleanup(t, await openLibrary(env.browser, env.site.url, { locale: 'en-US' }));
  await openDownloads(page, bridge, stored());
  const texts = await page.evaluate(() => ({
    item: document.querySelector('[data-downloads-open]').textContent,
    card: document.querySelector('[data-downloads] .dialog__card').innerText.split('\n').filter(Boolean),
    placeholder: document.querySelector('[data-downloads-limit]').placeholder,
    playing: document.querySelector('[data-downloads-playing]').getAttribute('aria-label'),
  }));
  assert.deepEqual(texts, {
    item: 'Downloads',
    card: [
      'Downloads',
      'Speed limit',
      'MB/s',
      'For all downloads together. Leave it empty for no limit.',
      'While you play',
      'Keep downloading as usual',
      'Lower the limit to',
      'MB/s',
      'Pause downloads',
      'When the last game closes, downloads go back to how they were.',
      'Cancel',
      'Save',
    ],
    placeholder: 'No limit',
    playing: 'Limit while you play',
  });
  await fill(page, { limit: '-1' });
  await save(page);
  assert.equal(await textOf(page, '[data-downloads-error]'), 'That limit will not do: write a speed between 0.01 and 10,000 MB/s.');
});
