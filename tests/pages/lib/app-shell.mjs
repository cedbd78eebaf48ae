// Serves the shell page, the real page bridge and the self-test scripts with the built module
// pages, under a stand-in for the shell's page API: every handle_action invocation is recorded
// (exactly what would reach the host), and tests deliver host messages as the host would.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { browserSuite, fileAnswer, ORIGIN, serveOrigin, SOURCE_DIR } from './module-pages.mjs';

// The staged files the program embeds when the build made them, else the source tree (staging
// copies these files unchanged).
const STAGED = process.env.MORVEL_DIST;
const FRONTEND = STAGED && existsSync(join(STAGED, 'bridge.js')) ? STAGED : join(SOURCE_DIR, 'frontend');
// Files served from there; the module pages come from the built pages.
const FROM_SOURCE = [/^\/index\.html$/, /^\/bridge\.js$/, /^\/selftest\/[\w.-]+$/, /^\/codex\/inject\/[\w.-]+\.js$/];

export function asset(key) {
  return readFileSync(join(FRONTEND, key), 'utf8');
}

// A script evaluated the way the self-test hands it to a page: a function expression called
// with JSON arguments.
export function call(key, ...args) {
  return '(' + asset(key) + ')(' + args.map((a) => JSON.stringify(a)).join(',') + ')';
}

// The composer scripts with their two globals set first.
export function withComposerGlobals(key, fixture = asset('/selftest/composer-fixture.html'),
  script = asset('/codex/inject/composer-balance.js')) {
  return 'window.__MORVEL_COMPOSER_FIXTURE__=' + JSON.stringify(fixture) +
    ';window.__MORVEL_COMPOSER_SCRIPT__=' + JSON.stringify(script) + ';' + asset(key);
}

// The shell's page API in the top page (frames reach it through their parent), optionally with
// the self-test flag. `invoked` keeps every call; listen registrations are kept per event.
const FAKE_PAGE_API = (smoke) => {
  if (window.top !== window) return;
  const invoked = [];
  const listeners = new Map();
  window.__invoked = invoked;
  window.__hostDeliver = (event, payload) => {
    for (const cb of (listeners.get(event) || []).slice()) cb({ event, payload });
  };
  Object.defineProperty(window, '__MORVEL_HOST__', {
    value: Object.freeze({
      invoke(cmd, args) {
        invoked.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        return Promise.resolve(null);
      },
      listen(event, cb) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(cb);
        return Promise.resolve(() => {});
      },
    }),
  });
  if (smoke) window.__MORVEL_SMOKE__ = true;
};

function serve(context, dir) {
  return serveOrigin(context, (path) => fileAnswer(FROM_SOURCE.some((re) => re.test(path)) ? FRONTEND : dir, path));
}

const EVENTS = { codex: 'brisant:host-message', zcode: 'tamblin:host-message', claude: 'ostrel:host-message' };

function pageApi(page, errors) {
  const api = {
    page,
    errors,
    // The payloads handed to handle_action, in order (every invocation must be handle_action).
    payloads: async () => {
      const invoked = await page.evaluate(() => window.__invoked.slice());
      for (const i of invoked) assert.equal(i.cmd, 'handle_action');
      return invoked.map((i) => i.args.payload);
    },
    // Waits for the first payload with this action (and check, when given) and returns it.
    waitFor: async (action, check) => {
      const handle = await page.waitForFunction(([a, c]) => window.__invoked.map((i) => i.args.payload)
        .find((p) => p.action === a && (c === undefined || p.check === c)), [action, check], { timeout: 15000 });
      return handle.jsonValue();
    },
    deliver: (module, message) => page.evaluate(([event, m]) => window.__hostDeliver(event, m), [EVENTS[module], message]),
    signIn: (module, username, balanceText) => api.deliver(module, {
      type: 'balance', loggedIn: true, username, displayName: '', balanceText, usedText: '$1', quota: 1,
      usedQuota: 1, refreshedAt: '2024-05-06 10:15:42',
    }),
  };
  return api;
}

// One browser for a test file. open(path, options) opens a page of the application with the fake
// page API; options: smoke (the self-test flag), viewport, clock (a paused fake clock), init (a
// function run as an init script in every frame, with options.initArg). The body runs, then the
// page must have had no uncaught errors (unless allowErrors) and is closed.
export function appSuite() {
  const suite = browserSuite(serve);
  async function withApp(path, options, body) {
    const page = await suite.browser.context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    try {
      await page.setViewportSize(options.viewport || { width: 460, height: 640 });
      // A clock that stands still from before the page loads: its timers run only when a test
      // moves it (page.clock.runFor), however long loading takes.
      if (options.clock) {
        await page.clock.install({ time: new Date('2024-05-06T10:20:30') });
        await page.clock.pauseAt(new Date('2024-05-06T10:20:31'));
      }
      await page.addInitScript(FAKE_PAGE_API, !!options.smoke);
      if (options.init) await page.addInitScript(options.init, options.initArg);
      await page.goto(ORIGIN + path);
      await body(pageApi(page, errors));
      if (!options.allowErrors) assert.deepEqual(errors, [], `${path}: no script errors`);
    } finally {
      if (options.clock) await page.clock.resume();
      await page.close();
    }
  }
  return { withApp };
}
