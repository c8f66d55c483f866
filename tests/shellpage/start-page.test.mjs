import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { START_ORIGIN, calls, fakeBridge, launch, newContext, settle } from './harness.mjs';

const NO_APP = 'Open the installed Brelvanta Gym app to continue.';
const FALLBACK = 'Check your connection and try again, or contact Brelvanta.';
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function openStartPage(init = [], options = {}) {
  const { context, requests } = await newContext(browser, { init, ...options });
  const page = await context.newPage();
  const violations = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  await page.goto(`${START_ORIGIN}/index.html`);
  await page.waitForLoadState('load');
  return { context, page, requests, violations };
}

const view = (page) => page.evaluate(() => ({
  loader: !document.getElementById('connection-loader').hidden,
  panel: !document.getElementById('connection-error').hidden,
  status: document.getElementById('connection-status').textContent,
  retryDisabled: document.getElementById('retry').disabled,
  focused: (document.activeElement && document.activeElement.id) || null,
}));

describe('start page', () => {
  test('without the bridge it shows its sentence and focuses the retry button', async () => {
    const { context, page, requests, violations } = await openStartPage();
    await page.waitForFunction(() => !document.getElementById('connection-error').hidden);
    assert.deepEqual(await view(page), { loader: false, panel: true, status: NO_APP, retryDisabled: false, focused: 'retry' });
    assert.ok(await page.isVisible('#retry'));
    assert.equal(await page.isVisible('#connection-loader'), false);
    // Everything it needs comes from its own origin, under its content security policy.
    assert.deepEqual(violations, []);
    assert.ok(requests.every((url) => url.startsWith(`${START_ORIGIN}/`)), requests.join(' '));
    for (const name of ['/startup.css', '/startup.js', '/brelvanta-mark.png']) {
      assert.ok(requests.includes(`${START_ORIGIN}${name}`), name);
    }
    await context.close();
  });

  // [answer of desktop_open_workspace, what the page shows]
  const cases = [
    ['a rejection with a sentence', { error: 'Brelvanta could not be loaded. Check your connection and try again, or contact Brelvanta.' },
      { loader: false, panel: true, status: 'Brelvanta could not be loaded. Check your connection and try again, or contact Brelvanta.', retryDisabled: false, focused: 'retry' }],
    ['a rejection with an Error', { errorObject: 'internal' },
      { loader: false, panel: true, status: FALLBACK, retryDisabled: false, focused: 'retry' }],
    ['a rejection without a value', { error: null },
      { loader: false, panel: true, status: FALLBACK, retryDisabled: false, focused: 'retry' }],
    ['success', { value: null },
      { loader: true, panel: false, status: '', retryDisabled: false, focused: null }],
    ['no answer yet', { pending: true },
      { loader: true, panel: false, status: '', retryDisabled: true, focused: null }],
  ];
  for (const [name, answer, shown] of cases) {
    test(`after ${name}`, async () => {
      const { context, page } = await openStartPage([fakeBridge({ desktop_open_workspace: answer })]);
      await settle(page);
      assert.deepEqual(await view(page), shown);
      assert.deepEqual(await calls(page), [{ name: 'desktop_open_workspace', args: null }]);
      await context.close();
    });
  }

  test('a double click on "Try again" runs one call at a time', async () => {
    const { context, page } = await openStartPage([fakeBridge({
      desktop_open_workspace: { sequence: [{ error: 'Workspace unavailable.' }, { pending: true }] },
    })]);
    await page.waitForFunction(() => !document.getElementById('connection-error').hidden);
    await page.dblclick('#retry');
    await page.evaluate(() => { document.getElementById('retry').click(); });
    await settle(page);
    assert.equal((await calls(page, 'desktop_open_workspace')).length, 2);
    assert.equal((await view(page)).loader, true);

    // When that call fails, the panel comes back with its sentence and the button is ready.
    await page.evaluate(() => window.__test.pending[0].reject('Could not open the workspace. Try again.'));
    await settle(page);
    assert.deepEqual(await view(page), {
      loader: false, panel: true, status: 'Could not open the workspace. Try again.', retryDisabled: false, focused: 'retry',
    });
    await page.click('#retry');
    await settle(page);
    assert.equal((await calls(page, 'desktop_open_workspace')).length, 3);
    await context.close();
  });
});

describe('start page theme', () => {
  // [system preference, data-public-theme, paper colour, wordmark]
  const cases = [
    ['light', null, 'rgb(250, 250, 250)', 'dark'],
    ['dark', null, 'rgb(16, 16, 22)', 'light'],
    ['dark', 'light', 'rgb(250, 250, 250)', 'dark'],
    ['light', 'dark', 'rgb(16, 16, 22)', 'light'],
  ];
  for (const [scheme, theme, paper, ink] of cases) {
    test(`system ${scheme}, page theme ${theme}`, async () => {
      const { context, page } = await openStartPage([], { colorScheme: scheme });
      const style = await page.evaluate((t) => {
        if (t) document.documentElement.dataset.publicTheme = t;
        const root = getComputedStyle(document.documentElement);
        return { paper: root.backgroundColor, wordmark: root.getPropertyValue('--ZQ-wordmark') };
      }, theme);
      assert.equal(style.paper, paper);
      assert.match(style.wordmark, new RegExp(`brelvanta-lockup-${ink}-620\\.webp`));
      await context.close();
    });
  }
});
