// The page against the backend's vocabulary: every status, closing reason and self-update state the
// backend can send is drawn by an entry of the page's own, and every code the launcher raises has
// its message; and the command line, whose copy of the page's messages the build reads from the
// page's files, says each of them as the page does, in Spanish and in English. The backend's words
// come from its own tables (build/generated/page_vocabulary.json, written by the build); the
// page's are the tables app.js really holds, read through the browser's debugger from the scope of
// one of its functions.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { BIN } = require('./e2e');
const { openLibrary, cleanup, useBrowser } = require('./fixtures');

const env = useBrowser();

const VOCABULARY = process.env.QUORVANE_VOCABULARY || path.resolve(BIN, '..', 'generated', 'page_vocabulary.json');

function backendWords() {
  if (!fs.existsSync(VOCABULARY)) {
    throw new Error(`${VOCABULARY} is missing: build the default preset first (or set QUORVANE_VOCABULARY)`);
  }
  return JSON.parse(fs.readFileSync(VOCABULARY, 'utf8'));
}

// The own keys of each named table of app.js, read from the scopes that the click handler of the
// action button closes over: what the page holds, however it is written.
async function pageTables(page, names) {
  const cdp = await page.context().newCDPSession(page);
  const properties = async (objectId) => cdp.send('Runtime.getProperties', { objectId, ownProperties: true });
  // A table's own members; a value that is not a text (a view's drawing rules) is kept as null.
  const ownMembers = async (objectId) => {
    const { result } = await cdp.send('Runtime.callFunctionOn', {
      objectId,
      functionDeclaration:
        "function () { return Object.fromEntries(Object.entries(this).map(([k, v]) => [k, typeof v === 'string' ? v : null])); }",
      returnByValue: true,
    });
    return result.value;
  };
  try {
    // The debugger hands out a listener's function only for an object of a named group.
    const { result: button } = await cdp.send('Runtime.evaluate', {
      expression: 'document.querySelector("[data-action]")',
      objectGroup: 'vocabulary',
    });
    const { listeners } = await cdp.send('DOMDebugger.getEventListeners', { objectId: button.objectId });
    const click = listeners.find((l) => l.type === 'click');
    assert.ok(click && click.handler, 'the action button has no click handler of the page');
    const { internalProperties } = await properties(click.handler.objectId);
    const scopes = internalProperties.find((p) => p.name === '[[Scopes]]');
    const { result: chain } = await properties(scopes.value.objectId);
    const tables = {};
    for (const scope of chain) {
      if (!scope.value || !scope.value.objectId) continue;
      const { result: vars } = await properties(scope.value.objectId);
      for (const v of vars) {
        if (!names.includes(v.name) || v.name in tables || !v.value || !v.value.objectId) continue;
        tables[v.name] = await ownMembers(v.value.objectId);
      }
    }
    for (const name of names) assert.ok(tables[name], `app.js holds no table ${name} where its functions see it`);
    return tables;
  } finally {
    await cdp.detach();
  }
}

const keysOf = (table) => Object.keys(table).sort();

test('every word the backend sends has an entry of its own in the page, and no entry is left over', async (t) => {
  const words = backendWords();
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const tables = await pageTables(page, ['STATUS_VIEW', 'CLOSED_VIEW', 'UPDATE_VIEW', 'ERRORS']);

  assert.deepEqual(keysOf(tables.STATUS_VIEW), [...words.statuses].sort(), 'STATUS_VIEW against the game statuses');
  assert.deepEqual(keysOf(tables.CLOSED_VIEW), [...words.closed].sort(), 'CLOSED_VIEW against the closing reasons');
  assert.deepEqual(keysOf(tables.UPDATE_VIEW), [...words.selfUpdate].sort(), 'UPDATE_VIEW against the self-update states');
  // "space" travels with the missing byte count ("space:N"), which the page's message rule reads
  // before ERRORS (actions.test.js); ERRORS also holds the service's own codes.
  const missing = words.codes.filter((code) => code !== 'space' && !(code in tables.ERRORS));
  assert.deepEqual(missing, [], 'codes the launcher raises without a message in ERRORS');
});

test("the download dialog offers the backend's while-playing choices, each once", async (t) => {
  const words = backendWords();
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url));
  const offered = await page.$$eval('[name="while-playing"]', (radios) => radios.map((r) => r.value));
  assert.deepEqual(offered, words.whilePlaying);
});

// What the page's English layer makes of each text, read back after its observer has run.
async function pageEnglish(page, texts) {
  return page.evaluate(async (list) => {
    const holders = list.map((text) => {
      const holder = document.createElement('p');
      holder.hidden = true;
      holder.textContent = text;
      document.body.append(holder);
      return holder;
    });
    // Mutation observers run as microtasks, before this task.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const seen = holders.map((holder) => holder.textContent);
    for (const holder of holders) holder.remove();
    return seen;
  }, texts);
}

test('the command line says every message of the page as the page does, in Spanish and in English', async (t) => {
  const { messages } = backendWords();
  const { page } = cleanup(t, await openLibrary(env.browser, env.site.url, { locale: 'en-US' }));
  const { ERRORS } = await pageTables(page, ['ERRORS']);

  const codes = Object.keys(messages).sort();
  const spanish = Object.fromEntries(codes.map((code) => [code, messages[code].es]));
  const pageSpanish = Object.fromEntries(Object.keys(ERRORS).sort().map((code) => [code, ERRORS[code]]));
  assert.deepEqual(spanish, pageSpanish, "the command line's messages against ERRORS");

  const english = await pageEnglish(page, codes.map((code) => messages[code].es));
  const pageView = Object.fromEntries(codes.map((code, i) => [code, english[i]]));
  const cliView = Object.fromEntries(codes.map((code) => [code, messages[code].en]));
  assert.deepEqual(cliView, pageView, "the command line's English against the page's English layer");
});
