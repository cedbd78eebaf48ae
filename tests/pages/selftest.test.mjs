// The page side of the built-in self-test on the real pages: the bridge's self-test report and
// route capture, and every script the self-test hands to a page, each seen exactly as what it
// hands to handle_action.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { MODULES } from './lib/module-pages.mjs';
import { appSuite, asset, call, withComposerGlobals } from './lib/app-shell.mjs';

const { withApp } = appSuite();

const LAYOUT_SELECTORS = ['body', '.app', '.account-card', '#user-value', '#balance-value', '#login-toggle-btn',
  '.quick-card', '[data-action="import-api"]', '.footer'];
const LAYOUT_MEMBERS = ['selector', 'text', 'rect', 'display', 'visibility', 'opacity', 'color', 'background',
  'filter', 'transform', 'clip', 'html'];

const run = (page, script) => page.evaluate((s) => { window.eval(s); }, script);
const reports = async (app, action) => (await app.payloads()).filter((p) => p.action === action);
// Runs a harmless action after everything the page sent so far, so that "nothing was sent"
// can be told from "not sent yet".
const flush = (page) => page.evaluate(() => window.chrome.webview.postMessage({ action: 'flush-marker' }));
// Runs `script` in the document at DOMContentLoaded, before the page's own report.
const atLoad = (script) => ({
  init: (s) => document.addEventListener('DOMContentLoaded', () => window.eval(s)),
  initArg: script,
});

describe('self-test report of the module pages', () => {
  test('every page in the shell reports a passing verdict with its layout', () => withApp('/index.html?profile=codex',
    { smoke: true }, async (app) => {
      const { page } = app;
      await page.evaluate((list) => list.forEach((m) => window.__morvelReady(m)), MODULES);
      await page.waitForFunction(() => window.__invoked.filter((i) => i.args.payload.action === 'smoke-ready').length === 3,
        null, { timeout: 20000 });
      const ready = await reports(app, 'smoke-ready');
      assert.deepEqual(ready.map((r) => r.sourceProfile).sort(), [...MODULES].sort());
      for (const r of ready) {
        assert.deepEqual(Object.keys(r), ['action', 'sourceProfile', 'ok', 'routePicker', 'layout', 'errors']);
        assert.deepEqual([r.ok, r.routePicker, r.errors], [true, true, []], r.sourceProfile);
        assert.deepEqual(r.layout.map((l) => l.selector), LAYOUT_SELECTORS);
        for (const l of r.layout) {
          if (l.missing) assert.deepEqual(l, { selector: l.selector, missing: true });
          else assert.deepEqual(Object.keys(l), LAYOUT_MEMBERS, `${r.sourceProfile} ${l.selector}`);
        }
        const user = r.layout.find((l) => l.selector === '#user-value');
        assert.equal(user.text, '未登录');
        assert.deepEqual(Object.keys(user.rect), ['x', 'y', 'width', 'height']);
        assert.ok(user.rect.width > 0 && user.display !== 'none', JSON.stringify(user));
      }
      assert.equal(ready.find((r) => r.sourceProfile === 'codex').layout[7].missing, undefined, 'codex has the import tile');

      // The route choice of the check was held back, and the Codex page is left as it was.
      assert.deepEqual(await reports(app, 'select-route'), []);
      const codex = () => page.evaluate(() => {
        const w = window.__morvelFrames.codex.contentWindow;
        const d = w.document;
        return {
          capture: w.__MORVEL_ROUTE_CAPTURE__, open: d.getElementById('route-picker-backdrop').classList.contains('open'),
          options: d.querySelectorAll('.route-option').length, empty: d.querySelector('.route-empty') !== null,
          names: Array.from(d.querySelectorAll('.route-option-name')).map((o) => o.textContent),
        };
      });
      assert.deepEqual(await codex(), { capture: null, open: false, options: 0, empty: true, names: [] });
      await page.evaluate(() => window.__morvelFrames.codex.contentWindow.__routePickerPreview());
      const preview = await codex();
      assert.equal(preview.open, true);
      assert.deepEqual(preview.names, Array.from({ length: 8 }, (_, i) => `测试路线 ${i + 1}`));
    }));

  const failures = [
    { name: 'a version other than 1.0.2', module: 'zcode',
      ...atLoad("document.getElementById('app-version').textContent = '1.0.3'"), routePicker: true, errors: [] },
    { name: 'a script error before the report', module: 'claude', allowErrors: true,
      ...atLoad("setTimeout(() => { throw new Error('unrelated failure'); })"), routePicker: true,
      errors: ['Uncaught Error: unrelated failure'] },
    { name: 'a route picker 30px below the top of the window', module: 'codex',
      ...atLoad("document.head.insertAdjacentHTML('beforeend', '<style>#route-picker-backdrop.open{align-items:flex-start;padding-top:30px}</style>')"),
      routePicker: false, errors: [] },
    { name: 'a route picker that cannot be opened', module: 'codex',
      ...atLoad("document.getElementById('route-select-btn').remove()"), routePicker: false,
      errors: ["Cannot read properties of null (reading 'click')"] },
  ];
  for (const c of failures) {
    test(`${c.module}: ${c.name} fails the verdict`, () => withApp(`/${c.module}/index.html`,
      { smoke: true, init: c.init, initArg: c.initArg, allowErrors: c.allowErrors }, async (app) => {
        const report = await app.waitFor('smoke-ready');
        assert.deepEqual([report.sourceProfile, report.ok, report.routePicker, report.errors],
          [c.module, false, c.routePicker, c.errors]);
        assert.equal(report.layout.length, LAYOUT_SELECTORS.length);
      }));
  }

  for (const smoke of [true, false]) {
    test(`${smoke ? 'in' : 'outside'} test mode: ${smoke ? 'one report 2.2 s after loading' : 'no report'}`,
      () => withApp('/codex/index.html', { smoke, clock: true }, async (app) => {
        await app.page.clock.runFor(2199);
        assert.deepEqual(await reports(app, 'smoke-ready'), []);
        await app.page.clock.runFor(smoke ? 1 : 60000);
        const sent = await reports(app, 'smoke-ready');
        assert.equal(sent.length, smoke ? 1 : 0);
        assert.equal(await app.page.evaluate(() => typeof window.__routePickerPreview), smoke ? 'function' : 'undefined');
      }));
  }
});

// The check shows its own routes; afterwards the page shows the host's again. While an operation
// runs the picker cannot open, so the check fails and the page stays busy.
for (const busy of [false, true]) {
  test(`the route picker check puts back the host's routes and launcher state (${busy ? 'busy' : 'idle'})`, () => withApp(
    '/codex/index.html', { smoke: true, clock: true }, async (app) => {
      await app.deliver('codex', { type: 'routes', profiles: [{ id: 'r-1', name: 'One' }, { id: 'r-2', name: 'Two' }],
        currentId: 'r-2', officialMode: false });
      await app.deliver('codex', { type: 'launcher-operation', busy });
      await app.page.clock.runFor(2200);
      const report = await app.waitFor('smoke-ready');
      assert.deepEqual([report.ok, report.routePicker], [!busy, !busy]);
      assert.deepEqual(await app.page.evaluate(() => ({
        options: Array.from(document.querySelectorAll('.route-option')).map((o) => [o.dataset.route, o.classList.contains('active')]),
        importDisabled: document.querySelector('[data-action="import-api"]').disabled,
      })), { options: [['r-1', false], ['r-2', true]], importDisabled: busy });
    }));
}

describe('route capture of the bridge', () => {
  const cases = [
    { name: 'a route choice is held while the capture is an array', smoke: true, capture: [], action: 'select-route', held: true },
    { name: 'a route choice is sent once the capture is null', smoke: true, capture: null, action: 'select-route', held: false },
    { name: 'other actions are sent during the capture', smoke: true, capture: [], action: 'refresh-balance', held: false },
    { name: 'outside test mode the capture is ignored', smoke: false, capture: [], action: 'select-route', held: false },
  ];
  for (const c of cases) {
    test(c.name, () => withApp('/codex/index.html', { smoke: c.smoke, clock: true }, async (app) => {
      const result = await app.page.evaluate(async ([capture, action]) => {
        window.__MORVEL_ROUTE_CAPTURE__ = capture;
        const returned = window.chrome.webview.postMessage(JSON.stringify({ action, profileId: 'r-7', sourceProfile: 'claude' }));
        const promise = returned instanceof Promise;
        await returned;
        await window.chrome.webview.postMessage({ action: 'flush-marker' });
        return { promise, capture: window.__MORVEL_ROUTE_CAPTURE__ };
      }, [c.capture, c.action]);
      const payload = { action: c.action, profileId: 'r-7', sourceProfile: 'codex' };
      const sent = (await app.payloads()).filter((p) => p.action !== 'ui-ready');
      assert.equal(result.promise, !c.held);
      assert.deepEqual(sent, [...(c.held ? [] : [payload]), { action: 'flush-marker', sourceProfile: 'codex' }]);
      assert.deepEqual(result.capture, c.held ? [payload] : c.capture);
    }));
  }
});

describe('user name fit script', () => {
  for (const module of MODULES) {
    for (const width of [460, 360, 760]) {
      test(`${module} at ${width}: every name fits the account pill`, () => withApp(`/${module}/index.html`,
        { viewport: { width, height: 640 } }, async (app) => {
          await run(app.page, call('/selftest/username-fit.js', 301));
          const record = await app.waitFor('smoke-account-state', 301);
          assert.deepEqual(Object.keys(record), ['action', 'check', 'ok', 'width', 'checks', 'results', 'sourceProfile']);
          assert.deepEqual([record.ok, record.width, record.checks, record.results.length], [true, width, 6, 6],
            JSON.stringify(record.results));
          const names = record.results.map((r) => r.name);
          assert.deepEqual([...names[1]].length, 16);
          assert.deepEqual(names[2].length, 48);
          assert.deepEqual(names.slice(3, 5), ['这是一个用于检查完整显示的超长中文用户名', 'W'.repeat(68)]);
          for (const r of record.results) assert.deepEqual(Object.keys(r), ['name', 'ok', 'lines', 'font', 'width']);
          if (width === 460) assert.ok(record.results[2].lines === 2 && record.results[2].font >= 12, JSON.stringify(record.results[2]));
          // The signed-out card is put back as it was.
          assert.deepEqual(await app.page.evaluate(() => [document.getElementById('user-value').textContent,
            document.getElementById('user-value').classList.contains('is-empty'), document.getElementById('balance-value').textContent]),
          ['未登录', true, '$--']);
        }));
    }
  }

  test('a balance message of the host during the check: measured again, and its texts stay', () => withApp(
    '/claude/index.html', {}, async (app) => {
      // The host signs someone in while the third name is measured.
      await app.page.evaluate(() => {
        const user = document.getElementById('user-value');
        const observer = new MutationObserver(() => {
          if (user.textContent.length !== 48) return;
          observer.disconnect();
          window.__hostDeliver('ostrel:host-message', { type: 'balance', loggedIn: true, username: 'bob', balanceText: '$3' });
        });
        observer.observe(user, { childList: true });
      });
      await run(app.page, call('/selftest/username-fit.js', 303));
      const record = await app.waitFor('smoke-account-state', 303);
      assert.equal(record.ok, true, JSON.stringify(record.results));
      assert.equal(record.results[2].name.length, 48);
      assert.deepEqual(await app.page.evaluate(() => [document.getElementById('user-value').textContent,
        document.getElementById('balance-value').textContent]), ['bob', '$3']);
    }));

  test('a pill that cuts names with an ellipsis fails', () => withApp('/codex/index.html', {}, async (app) => {
    await app.page.addStyleTag({ content: '#user-value { text-overflow: ellipsis; }' });
    await run(app.page, call('/selftest/username-fit.js', 302));
    const record = await app.waitFor('smoke-account-state', 302);
    assert.equal(record.ok, false);
    assert.ok(record.results.every((r) => r.ok === false));
  }));

  test('the texts set for the window check are the numeric address and the 48-character name', () => withApp(
    '/zcode/index.html', {}, async (app) => {
      await run(app.page, call('/selftest/username-fit.js', 300));
      const names = (await app.waitFor('smoke-account-state', 300)).results.map((r) => r.name);
      const pill = () => app.page.evaluate(() => {
        const el = document.getElementById('user-value');
        return [el.textContent, el.classList.contains('is-empty')];
      });
      await run(app.page, call('/selftest/set-user-text.js', 0));
      assert.deepEqual(await pill(), [names[1], false]);
      await run(app.page, call('/selftest/set-user-text.js', 1));
      assert.deepEqual(await pill(), [names[2], false]);
    }));
});

describe('composer test', () => {
  const composer = asset('/codex/inject/composer-balance.js');
  const cases = [
    { name: 'the real composer balance script passes every check', script: composer, expect: { passed: true, checks: 21 } },
    { name: 'a script that does not replace an older version', script: composer.replace('var VERSION = 4;', 'var VERSION = 3;'),
      expect: { passed: false, checks: 1, error: 'Error: balance poller upgrades existing injection' } },
    { name: 'an amount drawn without its transparency', script: composer.replace('rgba(var(--cl-balance-rgb),.6)', 'rgb(var(--cl-balance-rgb))'),
      expect: { passed: false, checks: 8, error: 'Error: white amount opacity' } },
    { name: 'a script that leaves the old overlays in place', script: composer.replace("'codex-launcher-balance-overlay', ", ''),
      expect: { passed: false, checks: 16, error: 'Error: old UI removed' } },
    { name: 'a dispose that leaves its style behind', script: composer.replace('    button.remove();\n    style.remove();', '    button.remove();'),
      expect: { passed: false, checks: 20, error: 'Error: dispose' } },
  ];
  for (const c of cases) {
    test(c.name, () => withApp('/claude/index.html', {}, async (app) => {
      assert.equal(c.script === composer, c.expect.passed, 'the broken scripts differ from the real one');
      await run(app.page, withComposerGlobals('/selftest/composer-test.js', undefined, c.script));
      const result = await app.waitFor('smoke-composer-state');
      assert.deepEqual(result, { action: 'smoke-composer-state', ...c.expect, sourceProfile: 'claude' });
      assert.equal(await app.page.locator('iframe').count(), 0, 'the test frame is removed');
    }));
  }

  test('the composer badge hands a top-up click to the program', () => withApp('/zcode/index.html', {}, async (app) => {
    await run(app.page, withComposerGlobals('/selftest/topup-from-composer.js'));
    assert.deepEqual(await app.waitFor('smoke-open-topup'), { action: 'smoke-open-topup', sourceProfile: 'zcode' });
    await app.page.waitForFunction(() => document.querySelectorAll('iframe').length === 0);
    assert.equal((await reports(app, 'smoke-open-topup')).length, 1);
  }));
});

describe('account checks', () => {
  const signedIn = (name, balance) => async (app, module) => app.signIn(module, name, balance);
  const signedOut = async () => {};
  const cases = [
    { name: 'signed in with the test balance', module: 'codex', state: signedIn('topup-user', '$18.9'), user: 'topup-user', ok: true },
    { name: 'signed in with another balance', module: 'zcode', state: signedIn('topup-user', '$17.5'), user: 'topup-user', ok: false },
    { name: 'signed in as someone else', module: 'claude', state: signedIn('shared-codex', '$18'), user: 'topup-user', ok: false },
    { name: 'signed out, as expected', module: 'claude', state: signedOut, user: null, ok: true },
    { name: 'signed in where signed out is expected', module: 'codex', state: signedIn('topup-user', '$18'), user: null, ok: false },
  ];
  for (const [i, c] of cases.entries()) {
    test(`account pill: ${c.name}`, () => withApp(`/${c.module}/index.html`, {}, async (app) => {
      await c.state(app, c.module);
      await run(app.page, call('/selftest/account-check.js', c.user, i + 1));
      assert.deepEqual(await app.waitFor('smoke-account-state', i + 1),
        { action: 'smoke-account-state', check: i + 1, ok: c.ok, sourceProfile: c.module });
    }));
  }

  const waits = [
    { name: 'recovered account', module: 'codex', state: signedIn('sync-user', '$16'),
      script: call('/selftest/recovery-check.js', 500, 'sync-user', '$16'), check: 500, reports: true },
    { name: 'recovered account with another balance', module: 'codex', state: signedIn('sync-user', '$16.5'),
      script: call('/selftest/recovery-check.js', 500, 'sync-user', '$16'), check: 500, reports: false },
    { name: 'account not yet recovered', module: 'codex', state: signedOut,
      script: call('/selftest/recovery-check.js', 500, 'sync-user', '$16'), check: 500, reports: false },
    { name: 'login dialog after a signed-out top-up click on the Codex page', module: 'codex',
      state: async (app) => app.page.click('[data-action="open-topup"]'),
      script: call('/selftest/topup-page-check.js', 'login', 231), check: 231, reports: true },
    { name: 'top-up dialog open on another page', module: 'zcode', state: signedIn('topup-user', '$18'),
      open: 'topup', script: call('/selftest/topup-page-check.js', 'topup', 220), check: 220, reports: false },
    { name: 'top-up dialog open on the Codex page, signed in', module: 'codex', state: signedIn('topup-user', '$18'),
      open: 'topup', script: call('/selftest/topup-page-check.js', 'topup', 221), check: 221, reports: true },
    { name: 'top-up dialog closed', module: 'codex', state: signedIn('topup-user', '$18'),
      script: call('/selftest/topup-page-check.js', 'topup', 222), check: 222, reports: false },
  ];
  for (const c of waits) {
    test(`page wait: ${c.name}`, () => withApp(`/${c.module}/index.html`, {}, async (app) => {
      await c.state(app, c.module);
      if (c.open) await app.page.click(`[data-action="open-${c.open}"]`);
      await run(app.page, c.script);
      await flush(app.page);
      const sent = (await reports(app, 'smoke-account-state'));
      assert.deepEqual(sent, c.reports ? [{ action: 'smoke-account-state', check: c.check, ok: true, sourceProfile: c.module }] : []);
    }));
  }
});

describe('module switching scripts of the shell page', () => {
  const cases = [
    { name: 'twelve switches ending on Claude keep every document', last: 'claude', reload: null,
      expect: { passed: true, reloaded: false, singleVisible: true } },
    { name: 'ending on another module fails', last: 'zcode', reload: null,
      expect: { passed: false, reloaded: false, singleVisible: true } },
    { name: 'a reloaded frame fails', last: 'claude', reload: 'codex',
      expect: { passed: false, reloaded: true, singleVisible: true } },
  ];
  for (const c of cases) {
    test(c.name, () => withApp('/index.html?profile=codex', {}, async (app) => {
      const { page } = app;
      await page.evaluate((list) => list.forEach((m) => window.__morvelReady(m)), MODULES);
      await page.waitForFunction(() => Object.values(window.__morvelFrames).every((f) =>
        f.contentWindow.location.pathname.endsWith('/index.html') && f.contentDocument.readyState === 'complete'));
      await run(page, asset('/selftest/cache-documents.js'));
      if (c.reload) {
        await page.evaluate((m) => new Promise((resolve) => {
          const frame = window.__morvelFrames[m];
          frame.addEventListener('load', resolve, { once: true });
          frame.contentWindow.location.reload();
        }), c.reload);
      }
      await page.evaluate(async (last) => {
        const order = ['codex', 'zcode', 'claude'];
        for (let i = 0; i < 11; i += 1) window.__morvelSelect(order[i % 3]);
        window.__morvelSelect(last);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      }, c.last);
      await run(page, asset('/selftest/cache-state.js'));
      assert.deepEqual(await app.waitFor('smoke-cache-state'),
        { action: 'smoke-cache-state', sourceProfile: 'claude', passed: c.expect.passed, switches: 12,
          reloaded: c.expect.reloaded, singleVisible: c.expect.singleVisible });
    }));
  }
});
