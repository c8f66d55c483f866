// Shared set-up of the page-script tests: Debian's Chromium, a browser context whose every
// request is answered in-process (nothing leaves the machine, not even a name lookup), and a
// stand-in for the desktop program's command bridge.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WORKSPACE_HOST = process.env.BV_WORKSPACE_HOST || 'workspace.brelvanta.example';
export const ORIGIN = `https://${WORKSPACE_HOST}`;
export const OTHER_ORIGIN = 'https://elsewhere.brelvanta.example';
export const START_ORIGIN = 'https://start.brelvanta.example';
const shellDir = process.env.BV_SHELL_DIR || path.resolve(here, '../../shell');
// The start-page files as the build prepared them (the HTML has its public-site host put in).
const pagesDir = process.env.BV_SHELL_PAGES_DIR || path.resolve(here, '../../build/dev/generated/shell');

export function injectedScript(name) {
  return readFileSync(path.join(shellDir, name), 'utf8').replaceAll('__ZQ_NATIVE_ORIGIN__', ORIGIN);
}
export const shellScript = (name) => readFileSync(path.join(shellDir, name), 'utf8');

export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync',
      // Every request is answered by the routes below; a name lookup never happens.
      '--host-resolver-rules=MAP * ~NOTFOUND',
    ],
  });
}

const WORKSPACE_PAGE = `<!doctype html><html><head><title>Workspace</title></head>
<body><p id="elsewhere">Nothing to follow here.</p><div id="stage"></div><iframe id="frame" src="/frame"></iframe></body></html>`;
const PLAIN_PAGE = '<!doctype html><html><head><title>Page</title></head><body><div id="stage"></div></body></html>';

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png', '.webp': 'image/webp' };

// The policy the program serves its local pages with, plus the start script's hash.
export function startPagePolicy() {
  const hash = createHash('sha256').update(readFileSync(path.join(pagesDir, 'startup.js'))).digest('base64');
  return ["default-src 'self'", `script-src 'self' 'sha256-${hash}'`, "style-src 'self'", "img-src 'self'",
    `connect-src ${ORIGIN}`, "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"].join('; ');
}

// A browser context whose requests are all answered here: the workspace origin and one other
// origin serve small test pages, the start origin serves the start page, and anything else is
// refused. `init` is one script run at the start of every document, in this order; with
// `fixedTime` the pages' clocks stand still at that time.
export async function newContext(browser, { init = [], colorScheme, fixedTime } = {}) {
  const context = await browser.newContext({ colorScheme });
  // The clock goes in first, so that the scripts under test already see it.
  if (fixedTime !== undefined) await context.clock.setFixedTime(fixedTime);
  const requests = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    requests.push(url.href);
    if (url.origin === ORIGIN || url.origin === OTHER_ORIGIN) {
      const body = url.pathname === '/frame' ? PLAIN_PAGE : WORKSPACE_PAGE;
      return route.fulfill({ status: 200, contentType: 'text/html', body });
    }
    if (url.origin === START_ORIGIN) {
      const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      let body;
      try {
        if (name.includes('/')) throw new Error('not a start-page file');
        body = readFileSync(path.join(pagesDir, name));
      } catch {
        return route.fulfill({ status: 404, body: '' });
      }
      return route.fulfill({
        status: 200,
        contentType: TYPES[path.extname(name)],
        headers: { 'content-security-policy': startPagePolicy() },
        body,
      });
    }
    return route.abort('blockedbyclient');
  });
  if (init.length) await context.addInitScript({ content: init.join('\n;\n') });
  return { context, requests };
}

// A stand-in for the program's bridge. `behaviour` maps a command name to its answer:
// {value}, {error} (rejects with the text), {errorObject} (rejects with an Error), {pending}
// (settled later through window.__test.pending), {counter: prefix} (prefix followed by the call
// number), or {sequence: [...]} (one answer per call, the last one repeating). Unlisted
// commands answer null. Every call is recorded in window.__test.calls.
export function fakeBridge(behaviour = {}) {
  return `(() => {
    const behaviour = ${JSON.stringify(behaviour)};
    const calls = [];
    const pending = [];
    const counts = {};
    window.__test = { calls, pending };
    const answer = (name, plan) => {
      if (plan.sequence) return answer(name, plan.sequence[Math.min(counts[name], plan.sequence.length) - 1]);
      if ('value' in plan) return Promise.resolve(plan.value);
      if ('error' in plan) return Promise.reject(plan.error);
      if ('errorObject' in plan) return Promise.reject(new Error(plan.errorObject));
      if ('counter' in plan) return Promise.resolve(plan.counter + counts[name]);
      if (plan.pending) return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
      return Promise.resolve(null);
    };
    window.__BRELVANTA__ = {
      invoke(name, args) {
        counts[name] = (counts[name] || 0) + 1;
        calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        return answer(name, behaviour[name] || { value: null });
      },
    };
  })();`;
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__test.calls.filter((c) => !n || c.name === n), name);

// Lets the page's queued promise reactions run (without timers, which a test clock may hold).
export const settle = (page) => page.evaluate(async () => {
  for (let i = 0; i < 50; i += 1) await null;
});
