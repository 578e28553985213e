// Screenshots of the page with drawn art and sample data, to look at by eye:
//   node screenshots.js [folder] [locale]
// Writes login.png, library.png, busy.png, account-menu.png, game-menu.png, dialog.png and downloads.png into the folder (default: the system's
// temporary folder).
'use strict';

const os = require('node:os');
const path = require('node:path');
const { servePage, launchBrowser, openPage, waitUntil } = require('./harness');
const { session, game, progress, ACCOUNT } = require('./fixtures');

async function main() {
  const out = process.argv[2] || os.tmpdir();
  const locale = process.argv[3] || 'es-ES';
  const browser = await launchBrowser();
  const site = await servePage({ art: true });
  try {
    const games = [
      game({ id: 'tessaly', name: 'Tessaly', status: 'update', have: '1.3', tagline: 'Una isla, mil caminos. Explora, construye y sobrevive con tus amigos.' }),
      game({ id: 'orvo', name: 'Orvo', status: 'play' }),
      game({ id: 'kel', name: 'Kel', status: 'buy', have: '' }),
      game({ id: 'mirra', name: 'Mirra', status: 'install', have: '' }),
    ];
    const self = { state: 'ready', version: '1.4.0', notes: 'Arranque más rápido.', required: false, page: '' };

    const login = await openPage(browser, {
      url: site.url,
      locale,
      bridge: { answers: { Start: { result: session({ email: 'marta@example.com' }) } } },
    });
    await waitUntil(login.page, 'the login view', () => !document.querySelector('[data-view="login"]').hidden);
    await login.page.evaluate(() => document.fonts.ready);
    await login.page.screenshot({ path: path.join(out, 'login.png') });
    await login.context.close();

    const main = await openPage(browser, {
      url: site.url,
      locale,
      bridge: {
        answers: {
          Start: { result: session({ account: ACCOUNT, offline: true }) },
          Library: { result: games },
          SelfUpdateState: { result: self },
        },
      },
    });
    const { page, bridge } = main;
    await waitUntil(page, 'the library', () => document.querySelectorAll('[data-games] button').length === 4);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'library.png') });

    await bridge.set('Library', { result: [{ ...games[0], status: 'busy' }, ...games.slice(1)] });
    await bridge.emit('library');
    await bridge.emit('progress', progress({ total: 3.2e9, done: 1.25e9, speed: 18.4e6, eta: 1260 }));
    await bridge.emit('failed', { game: 'orvo', code: 'space:1500000000' });
    await page.waitForTimeout(600);
    await page.screenshot({ path: path.join(out, 'busy.png') });

    await page.click('[data-menu="acct"]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'account-menu.png') });

    await bridge.set('Library', { result: games.slice(1) });
    await bridge.emit('library');
    await page.click('[data-menu="game"]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'game-menu.png') });
    await page.click('[data-do="uninstall"]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'dialog.png') });
    await page.keyboard.press('Escape');
    await bridge.set('GetDownloadSettings', { result: { limit: 20000000, whilePlaying: 'limit', playingLimit: 2500000 } });
    await page.click('[data-menu="acct"]');
    await page.click('[data-downloads-open]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'downloads.png') });
    await main.context.close();
  } finally {
    await browser.close();
    await site.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
