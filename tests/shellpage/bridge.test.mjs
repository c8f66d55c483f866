import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ORIGIN, launch, newContext, shellScript } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Stands in for the program's script message handler: records each message and answers as
// the program does, with the result as JSON text or a rejection carrying the sentence.
const FAKE_HANDLER = `(() => {
  const received = [];
  window.__received = received;
  const answers = {
    desktop_status: () => Promise.resolve('{"version":"0.1.3","readers":[]}'),
    desktop_cancel: () => Promise.resolve('null'),
    desktop_open_workspace: () => Promise.reject(new Error('Open Brelvanta Gym to continue.')),
    desktop_cache_get: () => Promise.resolve('not json'),
  };
  window.webkit = { messageHandlers: { brelvantaBridge: { postMessage(message) {
    received.push(message);
    return (answers[message.name] || (() => Promise.resolve('null')))();
  } } } };
})();`;

describe('command bridge', () => {
  let context;
  let page;
  before(async () => {
    // In the program the relay runs in a private script world; here both share the page's.
    ({ context } = await newContext(browser, { init: [FAKE_HANDLER, shellScript('bridge-relay.js'), shellScript('bridge.js')] }));
    page = await context.newPage();
    await page.goto(`${ORIGIN}/members`);
  });
  after(async () => { await context.close(); });

  const settleInvoke = (name, args) => page.evaluate(async ([n, a]) => {
    try {
      return { value: await (a === undefined ? window.__BRELVANTA__.invoke(n) : window.__BRELVANTA__.invoke(n, a)) };
    } catch (error) {
      return { rejected: error };
    }
  }, [name, args]);

  // [command, args, settled as]
  const cases = [
    ['desktop_status', undefined, { value: { version: '0.1.3', readers: [] } }],
    ['desktop_cancel', undefined, { value: null }],
    ['desktop_open_workspace', undefined, { rejected: 'Open Brelvanta Gym to continue.' }],
    ['desktop_cache_get', { key: 'view-preferences' }, { rejected: 'The answer of the desktop program could not be read.' }],
  ];
  for (const [name, args, settled] of cases) {
    test(`${name} settles as ${JSON.stringify(settled)}`, async () => {
      assert.deepEqual(await settleInvoke(name, args), settled);
    });
  }

  test('each message carries the call, its JSON arguments and the calling frame', async () => {
    await page.evaluate(() => { window.__received.length = 0; });
    await settleInvoke('desktop_open_external', { url: 'https://www.example.org/', intent: 'x' });
    await settleInvoke('desktop_cancel');
    const received = await page.evaluate(() => window.__received);
    assert.deepEqual(received.map(({ id, ...rest }) => rest), [
      { name: 'desktop_open_external', args: '{"url":"https://www.example.org/","intent":"x"}', url: `${ORIGIN}/members`, top: true },
      { name: 'desktop_cancel', args: '{}', url: `${ORIGIN}/members`, top: true },
    ]);
    assert.notEqual(received[0].id, received[1].id);
  });

  test('arguments that cannot be sent reject without a message', async () => {
    await page.evaluate(() => { window.__received.length = 0; });
    const settled = await page.evaluate(async () => {
      const cyclic = {};
      cyclic.self = cyclic;
      try {
        return { value: await window.__BRELVANTA__.invoke('desktop_cache_put', cyclic) };
      } catch (error) {
        return { rejected: error };
      }
    });
    assert.equal(typeof settled.rejected, 'string');
    assert.deepEqual(await page.evaluate(() => window.__received), []);
  });

  test('a page script cannot replace the global', async () => {
    const same = await page.evaluate(() => {
      const before = window.__BRELVANTA__;
      try { window.__BRELVANTA__ = { invoke: () => Promise.resolve('forged') }; } catch { /* strict pages throw */ }
      try { delete window.__BRELVANTA__; } catch { /* likewise */ }
      return window.__BRELVANTA__ === before && Object.isFrozen(before);
    });
    assert.equal(same, true);
  });
});
