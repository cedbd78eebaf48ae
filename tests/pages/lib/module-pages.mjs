// Serves the built module pages to headless chromium with a fake host: every action the page
// posts is recorded, and tests push host messages as the host would.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.MORVEL_SOURCE_DIR || resolve(here, '../../..');
export const ORIGIN = 'http://morvel.test';
export const MODULES = ['codex', 'zcode', 'claude'];

// The pages built by the CMake build (MORVEL_DIST), or built here into a temporary folder.
export function buildPages() {
  const dist = process.env.MORVEL_DIST;
  if (dist && existsSync(join(dist, 'codex', 'index.html'))) return { dir: dist, cleanup() {} };
  const dir = mkdtempSync(join(tmpdir(), 'morvel-pages-'));
  execFileSync('python3', [join(SOURCE_DIR, 'frontend/template/build.py'), dir], { stdio: 'inherit' });
  return { dir, cleanup() { rmSync(dir, { recursive: true, force: true }); } };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.png': 'image/png' };

// Stands in for the page bridge: records what would reach handle_action, delivers pushed messages.
// `readyAnswer`: messages delivered within the page's own "ui-ready" call, as a fast host may.
const FAKE_HOST = (readyAnswer) => {
  const host = { sent: [], listeners: [] };
  window.__host = host;
  host.push = (msg) => { for (const cb of host.listeners.slice()) cb({ data: msg }); };
  window.chrome = window.chrome || {};
  window.chrome.webview = Object.freeze({
    postMessage(message) {
      const parsed = typeof message === 'string' ? JSON.parse(message) : message;
      host.sent.push(parsed);
      if (parsed.action === 'ui-ready' && readyAnswer) for (const m of readyAnswer) host.push(m);
      return Promise.resolve();
    },
    addEventListener(type, cb) { if (type === 'message') host.listeners.push(cb); },
    removeEventListener(type, cb) {
      if (type === 'message') host.listeners = host.listeners.filter((x) => x !== cb);
    },
  });
};

// Routes every request of the context to the built files; anything else is refused and recorded.
// Answers every request of the test origin with answer(decoded path) (a route.fulfill answer) and
// aborts any other; returns the list of addresses outside the origin that pages asked for.
export async function serveOrigin(context, answer) {
  const outside = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    return route.fulfill(answer(decodeURIComponent(url.pathname)));
  });
  return outside;
}

// The answer for a file below root (404 when it is missing or the path leads outside root).
export function fileAnswer(root, path) {
  const file = join(root, path);
  if (!file.startsWith(root) || !existsSync(file)) return { status: 404, body: '' };
  return { status: 200, contentType: TYPES[extname(file)] || 'application/octet-stream', body: readFileSync(file) };
}

export function serveDist(context, dir) {
  return serveOrigin(context, (path) => (path === '/bridge.js'
    ? { status: 200, contentType: TYPES['.js'], body: '// no shell in page tests\n' }
    : fileAnswer(dir, path)));
}

// Opens a module page with the fake host. Options: clock (install a fake clock first),
// viewport, noHost (no bridge at all), readyAnswer (messages the host sends within "ui-ready").
export async function openModulePage(context, module, options = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.clock) await page.clock.install({ time: new Date('2024-05-06T10:20:30') });
  if (!options.noHost) await page.addInitScript(FAKE_HOST, options.readyAnswer || null);
  await page.goto(`${ORIGIN}/${module}/index.html`);
  // The fake clock stands still from here on; tests move it with page.clock.runFor.
  if (options.clock) await page.clock.pauseAt(new Date('2024-05-06T10:21:00'));
  const api = {
    page,
    errors,
    sent: () => page.evaluate(() => window.__host.sent.slice()),
    actions: async () => (await api.sent()).map((m) => m.action),
    clearSent: () => page.evaluate(() => { window.__host.sent.length = 0; }),
    push: (...messages) => page.evaluate((list) => { for (const m of list) window.__host.push(m); }, messages),
    text: (selector) => page.locator(selector).textContent(),
    signIn: (name = 'alice') => api.push({
      type: 'balance', loggedIn: true, username: name, displayName: '', balanceText: '$12.50',
      usedText: '$3.00', quota: 6250000, usedQuota: 1500000, refreshedAt: '2024-05-06 10:15:42',
    }),
  };
  return api;
}

// Registers a test file's start (the pages built, one browser, the pages served to it by
// serve(context, dir), which returns the list of requests that left the origin) and its end
// (browser closed, build removed, and no page reached outside its origin). Returns the suite
// object that holds built, browser and outside meanwhile.
export function browserSuite(serve) {
  const suite = {};
  before(async () => {
    suite.built = buildPages();
    suite.browser = await launch();
    suite.outside = await serve(suite.browser.context, suite.built.dir);
  });
  after(async () => {
    await suite.browser?.close();
    suite.built?.cleanup();
    assert.deepEqual(suite.outside, [], 'the pages never reach outside their own origin');
  });
  return suite;
}

// One browser for a test file on the built pages: registers its start and end (which checks that
// no page reached outside its origin) and returns withPage(module, options, body), which opens
// the page with the fake host, runs body, checks there were no script errors and closes the page.
export function pageSuite() {
  const suite = browserSuite(serveDist);
  async function withPage(module, options, body) {
    const p = await openModulePage(suite.browser.context, module, options);
    try {
      await body(p);
      assert.deepEqual(p.errors, [], `${module}: no script errors`);
    } finally {
      // The fake clock belongs to the whole browser context: let it run again for the next pages.
      if (options.clock) await p.page.clock.resume();
      await p.page.close();
    }
  }
  return { withPage, context: () => suite.browser.context };
}
