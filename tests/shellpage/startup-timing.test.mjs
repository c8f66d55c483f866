import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ORIGIN, OTHER_ORIGIN, calls, fakeBridge, injectedScript, launch, newContext, settle } from './harness.mjs';

const NOW = Date.parse('2025-03-01T10:00:00.000Z');
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function load(answer, at = `${ORIGIN}/members`) {
  const { context } = await newContext(browser, {
    init: [fakeBridge({ desktop_workspace_ready: answer }), injectedScript('startup-timing.js')],
    fixedTime: NOW,
  });
  const page = await context.newPage();
  await page.goto(at);
  await settle(page);
  const seen = await page.evaluate(async () => ({
    result: await window.__BRELVANTA_NATIVE_STARTUP__,
    marker: document.documentElement.dataset.nativeStartup ?? null,
    elapsed: document.documentElement.style.getPropertyValue('--ZQ-native-startup-elapsed') || null,
  }));
  return { context, page, seen };
}

describe('start-up timing', () => {
  // [answer of desktop_workspace_ready, the promise's value, the CSS variable]
  const cases = [
    ['300 ms ago', { value: NOW - 300 }, NOW - 300, '-300ms'],
    ['just now', { value: NOW }, NOW, '0ms'],
    ['1 ms ago', { value: NOW - 1 }, NOW - 1, '-1ms'],
    ['720 ms ago', { value: NOW - 720 }, NOW - 720, '-720ms'],
    ['5 s ago', { value: NOW - 5000 }, NOW - 5000, '-720ms'],
    ['exactly 60,000 ms ago', { value: NOW - 60000 }, NOW - 60000, '-720ms'],
    ['60,001 ms ago', { value: NOW - 60001 }, null, null],
    ['in the future', { value: NOW + 1 }, null, null],
    ['zero', { value: 0 }, null, null],
    ['negative', { value: -5 }, null, null],
    ['not an integer', { value: NOW - 300.5 }, null, null],
    ['a text', { value: String(NOW - 300) }, null, null],
    ['beyond a safe integer', { value: 2 ** 53 }, null, null],
    ['null', { value: null }, null, null],
    ['a failure', { error: 'Open Brelvanta Gym to continue.' }, null, null],
  ];
  for (const [name, answer, result, elapsed] of cases) {
    test(`a start time ${name}`, async () => {
      const { context, page, seen } = await load(answer);
      assert.deepEqual(seen, { result, marker: elapsed ? 'true' : null, elapsed });
      assert.deepEqual(await calls(page), [{ name: 'desktop_workspace_ready', args: null }]);
      await context.close();
    });
  }

  test('a page of another origin neither calls nor marks', async () => {
    const { context, page, seen } = await load({ value: NOW - 300 }, `${OTHER_ORIGIN}/members`);
    assert.deepEqual(seen, { result: undefined, marker: null, elapsed: null });
    assert.deepEqual(await calls(page), []);
    await context.close();
  });

  test('a frame inside a workspace page does not call', async () => {
    const { context, page } = await load({ value: NOW - 300 });
    const frame = page.frame({ url: `${ORIGIN}/frame` });
    assert.ok(frame);
    assert.deepEqual(await frame.evaluate(() => [window.__test.calls.length, typeof window.__BRELVANTA_NATIVE_STARTUP__]), [0, 'undefined']);
    assert.equal((await calls(page)).length, 1);
    await context.close();
  });

  test('without the bridge nothing happens', async () => {
    const { context } = await newContext(browser, { init: [injectedScript('startup-timing.js')] });
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/members`);
    assert.deepEqual(await page.evaluate(() => [typeof window.__BRELVANTA_NATIVE_STARTUP__, document.documentElement.dataset.nativeStartup]), ['undefined', undefined]);
    await context.close();
  });
});
