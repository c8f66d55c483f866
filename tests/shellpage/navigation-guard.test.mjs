import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ORIGIN, OTHER_ORIGIN, WORKSPACE_HOST, calls, fakeBridge, injectedScript, launch, newContext, settle,
} from './harness.mjs';

const LINK_ERROR = 'This link could not be opened. Check your default browser and try again.';
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A workspace page with the bridge stand-in and the guard, as the program injects them.
async function openWorkspace(behaviour = { desktop_begin_navigation: { counter: 'intent-' } }, at = `${ORIGIN}/members`) {
  const { context } = await newContext(browser, { init: [fakeBridge(behaviour), injectedScript('navigation-guard.js')] });
  const page = await context.newPage();
  await page.goto(at);
  // Records the clicks that reach the page's own listeners and keeps the page where it is.
  await page.evaluate(() => {
    window.__reached = [];
    document.addEventListener('click', (event) => {
      window.__reached.push(event.target.getAttribute('href'));
      event.preventDefault();
    });
    window.addEventListener('ZQ-desktop-link-error', (event) => {
      window.__test.linkErrors = (window.__test.linkErrors || []).concat([event.detail]);
    });
  });
  return { context, page };
}

const setLink = (page, attributes) => page.evaluate((attrs) => {
  const stage = document.getElementById('stage');
  stage.replaceChildren();
  const a = document.createElement('a');
  a.id = 'link';
  a.textContent = 'link';
  for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
  stage.append(a);
}, attributes);

describe('link classification', () => {
  // href → the absolute URL handed to the program, or null when the link stays in the window.
  const cases = [
    ['/help', `${ORIGIN}/help`],
    ['/help/', `${ORIGIN}/help/`],
    ['/help?topic=x#y', `${ORIGIN}/help?topic=x#y`],
    ['/contact', `${ORIGIN}/contact`],
    ['/terms///', `${ORIGIN}/terms///`],
    ['/privacy', `${ORIGIN}/privacy`],
    ['/cookies/', `${ORIGIN}/cookies/`],
    ['/vkm/download', `${ORIGIN}/vkm/download`],
    ['/demo', `${ORIGIN}/demo`],
    ['/demo/', `${ORIGIN}/demo/`],
    ['/demo/x', `${ORIGIN}/demo/x`],
    ['https://www.example.org/page', 'https://www.example.org/page'],
    [`http://${WORKSPACE_HOST}/members`, `http://${WORKSPACE_HOST}/members`],
    [`https://${WORKSPACE_HOST}:8443/members`, `https://${WORKSPACE_HOST}:8443/members`],
    ['mailto:front@gym.example.org', 'mailto:front@gym.example.org'],
    ['tel:+4915112345678', 'tel:+4915112345678'],
    ['/demonstration', null],
    ['/Help', null],
    ['/helpdesk', null],
    ['/vkm', null],
    ['/', null],
    ['/members?tab=2', null],
    ['?page=3', null],
    ['#top', null],
    [`https://${WORKSPACE_HOST}:443/help-center`, null],
    ['data:text/plain,hello', null],
    ['http://[broken', null],
  ];
  let page;
  before(async () => { ({ page } = await openWorkspace()); });

  for (const [href, handedOff] of cases) {
    test(`${href} ${handedOff ? 'leaves the window' : 'stays in the window'}`, async () => {
      await page.evaluate(() => { window.__test.calls.length = 0; window.__reached = []; });
      await setLink(page, { href });
      await page.click('#link');
      await settle(page);
      const opened = await calls(page, 'desktop_open_external');
      const reached = await page.evaluate(() => window.__reached);
      if (handedOff) {
        assert.deepEqual(opened.map((c) => c.args.url), [handedOff]);
        assert.match(opened[0].args.intent, /^intent-\d+$/);
        assert.deepEqual(reached, [], 'an external link must not reach the page');
      } else {
        assert.deepEqual(opened, []);
        assert.deepEqual(reached, [href]);
      }
      assert.equal(page.url(), `${ORIGIN}/members`);
    });
  }

  test('a link with a download attribute is left to the download handler', async () => {
    await page.evaluate(() => { window.__test.calls.length = 0; window.__reached = []; });
    await setLink(page, { href: 'https://www.example.org/file.pdf', download: '' });
    await page.click('#link');
    await settle(page);
    assert.deepEqual(await calls(page, 'desktop_open_external'), []);
    assert.deepEqual(await page.evaluate(() => window.__reached), ['https://www.example.org/file.pdf']);
  });

  test('a link inside a shadow root is found on the composed path', async () => {
    await page.evaluate(() => { window.__test.calls.length = 0; });
    await page.evaluate(() => {
      const host = document.getElementById('stage');
      host.replaceChildren();
      const a = document.createElement('a');
      a.href = '/help';
      const label = document.createElement('b');
      label.id = 'inner';
      label.textContent = 'help';
      a.append(label);
      host.attachShadow({ mode: 'open' }).append(a);
    });
    await page.click('#stage >> #inner');
    await settle(page);
    assert.deepEqual((await calls(page, 'desktop_open_external')).map((c) => c.args.url), [`${ORIGIN}/help`]);
  });
});

describe('links that open a new window', () => {
  for (const button of ['left', 'middle']) {
    test(`a ${button} click on an internal link with target _blank loads it in the same window`, async () => {
      const { context, page } = await openWorkspace();
      let popups = 0;
      context.on('page', () => { popups += 1; });
      await setLink(page, { href: '/schedule?week=2', target: '_blank' });
      await Promise.all([page.waitForURL(`${ORIGIN}/schedule?week=2`), page.click('#link', { button })]);
      assert.equal(popups, 0);
      await context.close();
    });
  }
});

describe('the 15-second gesture rule', () => {
  // [what happens before the external link is clicked by a script, whether the link opens]
  const cases = [
    ['no trusted gesture at all', null, false],
    ['a trusted click 14,999 ms earlier', 14999, true],
    ['a trusted click exactly 15,000 ms earlier', 15000, true],
    ['a trusted click 15,001 ms earlier', 15001, false],
  ];
  for (const [name, elapsed, opens] of cases) {
    test(`${name}: ${opens ? 'the link opens' : 'nothing opens and no event is raised'}`, async () => {
      const { context, page } = await openWorkspace();
      await page.clock.install({ time: new Date('2025-03-01T10:00:00Z') });
      await page.clock.pauseAt(new Date('2025-03-01T10:00:01Z'));
      await setLink(page, { href: '/terms' });
      if (elapsed !== null) {
        await page.click('#elsewhere');
        await page.clock.runFor(elapsed);
      }
      await page.evaluate(() => document.getElementById('link').click());
      await settle(page);
      const opened = await calls(page, 'desktop_open_external');
      assert.deepEqual(opened.map((c) => c.args), opens ? [{ url: `${ORIGIN}/terms`, intent: 'intent-1' }] : []);
      assert.equal(await page.evaluate(() => window.__test.linkErrors), undefined);
      await context.close();
    });
  }

  test('an intent is used once: a second link needs a new gesture', async () => {
    const { context, page } = await openWorkspace();
    await setLink(page, { href: '/privacy' });
    await page.click('#elsewhere');
    await page.evaluate(() => { document.getElementById('link').click(); document.getElementById('link').click(); });
    await settle(page);
    assert.equal((await calls(page, 'desktop_open_external')).length, 1);
    await context.close();
  });
});

describe('gestures that ask for an intent', () => {
  // [key, modifiers, asks]
  const cases = [
    ['Enter', [], true],
    [' ', [], true],
    ['ArrowLeft', ['Alt'], true],
    ['ArrowRight', ['Alt'], true],
    ['ArrowLeft', [], false],
    ['a', [], false],
    ['Tab', [], false],
    ['Escape', ['Alt'], false],
  ];
  let context;
  let page;
  before(async () => { ({ context, page } = await openWorkspace()); });
  after(async () => { await context.close(); });

  for (const [key, modifiers, asks] of cases) {
    test(`${[...modifiers, JSON.stringify(key)].join('+')} ${asks ? 'asks' : 'does not ask'}`, async () => {
      await page.evaluate(() => { window.__test.calls.length = 0; });
      for (const m of modifiers) await page.keyboard.down(m);
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      for (const m of modifiers) await page.keyboard.up(m);
      await settle(page);
      assert.equal((await calls(page, 'desktop_begin_navigation')).length, asks ? 1 : 0);
    });
  }

  test('a script-made click or key press does not ask', async () => {
    await page.evaluate(() => {
      window.__test.calls.length = 0;
      document.body.click();
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle(page);
    assert.deepEqual(await calls(page, 'desktop_begin_navigation'), []);
  });
});

describe('a failed hand-off', () => {
  // [answers of the program, link-error events the page receives]
  const cases = [
    ['the hand-off is refused', { desktop_open_external: { error: 'Select the link again to open it in your browser.' } }, [LINK_ERROR]],
    ['no intent identifier comes back', { desktop_begin_navigation: { value: null } }, [LINK_ERROR]],
    ['asking for an intent fails', { desktop_begin_navigation: { error: 'The browser handoff is busy.' } }, [LINK_ERROR]],
    ['the hand-off succeeds', {}, undefined],
  ];
  for (const [name, answers, events] of cases) {
    test(name, async () => {
      const { context, page } = await openWorkspace({ desktop_begin_navigation: { counter: 'intent-' }, ...answers });
      await setLink(page, { href: 'https://www.example.org/' });
      await page.click('#link');
      await settle(page);
      assert.deepEqual(await page.evaluate(() => window.__test.linkErrors), events);
      await context.close();
    });
  }
});

describe('history changes', () => {
  // [method, url, trusted gesture first, handed off, location afterwards]
  const cases = [
    ['pushState', `${OTHER_ORIGIN}/x`, true, true, '/members'],
    ['pushState', `${OTHER_ORIGIN}/x`, false, false, '/members'],
    ['replaceState', '/help/', true, true, '/members'],
    ['pushState', '/schedule', true, false, '/schedule'],
    ['replaceState', '/schedule?week=3', false, false, '/schedule?week=3'],
  ];
  for (const [method, url, gesture, handedOff, location] of cases) {
    test(`${method}(${url})${gesture ? ' after a gesture' : ''}`, async () => {
      const { context, page } = await openWorkspace();
      if (gesture) await page.click('#elsewhere');
      const before = await page.evaluate(() => history.length);
      const result = await page.evaluate(([m, u]) => String(history[m]({ k: 1 }, '', u)), [method, url]);
      await settle(page);
      assert.equal(result, 'undefined');
      assert.equal(await page.evaluate(() => location.pathname + location.search), location);
      const pushed = method === 'pushState' && !handedOff && url.startsWith('/');
      assert.equal(await page.evaluate(() => history.length), before + (pushed ? 1 : 0));
      const opened = (await calls(page, 'desktop_open_external')).map((c) => c.args.url);
      assert.deepEqual(opened, handedOff ? [new URL(url, ORIGIN).href] : []);
      await context.close();
    });
  }

  test('a call without a URL is passed through unchanged', async () => {
    const { context, page } = await openWorkspace();
    await page.evaluate(() => history.pushState({ step: 2 }, ''));
    assert.deepEqual(await page.evaluate(() => history.state), { step: 2 });
    await context.close();
  });
});

describe('window.open', () => {
  // [url, handed off, location afterwards]
  const cases = [
    ['https://www.example.org/', true, '/members'],
    ['/contact', true, '/members'],
    ['/schedule', false, '/schedule'],
  ];
  for (const [url, handedOff, location] of cases) {
    test(`window.open(${url}) opens no window`, async () => {
      const { context, page } = await openWorkspace();
      let popups = 0;
      context.on('page', () => { popups += 1; });
      await page.click('#elsewhere');
      const result = await page.evaluate((u) => window.open(u, '_blank'), url);
      if (!handedOff) await page.waitForURL(`${ORIGIN}${location}`);
      await settle(page);
      assert.equal(result, null);
      assert.equal(popups, 0);
      assert.equal(new URL(page.url()).pathname, location);
      const opened = (await calls(page, 'desktop_open_external')).map((c) => c.args.url);
      assert.deepEqual(opened, handedOff ? [new URL(url, ORIGIN).href] : []);
      await context.close();
    });
  }
});

describe('where the guard acts', () => {
  test('a page of another origin is left alone', async () => {
    const { context, page } = await openWorkspace(undefined, `${OTHER_ORIGIN}/members`);
    await setLink(page, { href: 'https://www.example.org/' });
    await page.click('#link');
    await settle(page);
    assert.deepEqual(await calls(page), []);
    assert.deepEqual(await page.evaluate(() => window.__reached), ['https://www.example.org/']);
    await context.close();
  });

  test('a frame inside a workspace page is left alone', async () => {
    const { context, page } = await openWorkspace();
    const frame = page.frame({ url: `${ORIGIN}/frame` });
    assert.ok(frame);
    const wrapped = await frame.evaluate(() => [history.pushState, window.open].map((f) => /\[native code\]/.test(String(f))));
    assert.deepEqual(wrapped, [true, true]);
    assert.deepEqual(await page.evaluate(() => [history.pushState, window.open].map((f) => /\[native code\]/.test(String(f)))), [false, false]);
    await context.close();
  });

  test('without the bridge nothing is asked and external links are swallowed', async () => {
    const { context } = await newContext(browser, { init: [injectedScript('navigation-guard.js')] });
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/members`);
    await page.evaluate(() => {
      document.getElementById('stage').innerHTML = '<a id="link" href="https://www.example.org/">x</a>';
    });
    await page.click('#link');
    assert.equal(page.url(), `${ORIGIN}/members`);
    await context.close();
  });
});
