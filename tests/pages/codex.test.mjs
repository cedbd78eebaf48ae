// The Codex page's own parts (route picker, login-mode switch, files menu, tiles, install dialog,
// page-side busy gating, top-up hand-over) on the built page, driven through a fake host.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './lib/module-pages.mjs';

const FORM = { baseUrl: 'https://relay.test', username: 'alice', password: 'pw-123456', debugPort: 9333 };
const SETTINGS = { type: 'settings', baseUrl: FORM.baseUrl, username: 'alice', password: FORM.password,
  debugPort: FORM.debugPort, appVersion: '1.0.2', appName: 'Brisant macOS' };
const THREE = [
  { id: 'p-1', name: 'Route One', source: 'Brisant' },
  { id: 'p-2', name: 'Route Two', source: 'Brisant' },
  { id: 'p-3', name: '', source: 'CC Switch' },
];

const { withPage } = pageSuite();

const withCodex = (options, body) => withPage('codex', options, async (p) => {
  await p.push(SETTINGS);
  await p.clearSent();
  await body(p);
});

const routes = (extra) => ({ type: 'routes', officialMode: false, officialAvailable: false,
  ccSwitchImportAvailable: false, currentId: '', ...extra });

// What the route picker and the switch show.
async function pickerState(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      label: q('#route-select-label').textContent,
      selectorDisabled: q('#route-select-btn').disabled,
      options: Array.from(document.querySelectorAll('.route-option')).map((o) => ({
        id: o.dataset.route, name: o.querySelector('.route-option-name').textContent,
        active: o.classList.contains('active'), selected: o.getAttribute('aria-selected'), disabled: o.disabled,
      })),
      empty: q('.route-empty') ? q('.route-empty').textContent : null,
      account: q('[data-login-mode="account"]').getAttribute('aria-checked'),
      api: q('[data-login-mode="api"]').getAttribute('aria-checked'),
      switchTitle: q('#official-switch-label').title,
      ccHidden: q('#import-ccswitch-btn').hidden,
    };
  });
}

describe('routes message', () => {
  const cases = [
    {
      name: 'official mode with three routes',
      msg: routes({ profiles: THREE, currentId: 'p-2', officialMode: true, officialAvailable: true }),
      expect: { label: 'API 暂不可用', selectorDisabled: true, account: 'true', api: 'false',
        switchTitle: '切换回已保存的 Codex 官方账号', active: [], names: ['Route One', 'Route Two', '未命名 API'] },
    },
    {
      name: 'names only, the second current',
      msg: routes({ routes: ['a', 'b'], currentId: 'b' }),
      expect: { label: 'b', selectorDisabled: false, account: 'false', api: 'true',
        switchTitle: '切换到 Codex 官方账号登录', active: ['b'], names: ['a', 'b'] },
    },
    {
      name: 'API mode without a current route',
      msg: routes({ profiles: THREE, currentId: 'gone' }),
      expect: { label: '选择 API 分组', selectorDisabled: false, account: 'false', api: 'true',
        switchTitle: '切换到 Codex 官方账号登录', active: [], names: ['Route One', 'Route Two', '未命名 API'] },
    },
    {
      name: 'the current route has no name',
      msg: routes({ profiles: THREE, currentId: 'p-3' }),
      expect: { label: '选择 API 分组', selectorDisabled: false, account: 'false', api: 'true',
        switchTitle: '切换到 Codex 官方账号登录', active: ['p-3'], names: ['Route One', 'Route Two', '未命名 API'] },
    },
  ];
  for (const c of cases) {
    test(c.name, () => withCodex({}, async (p) => {
      await p.push(c.msg);
      const s = await pickerState(p.page);
      assert.equal(s.label, c.expect.label);
      assert.equal(s.selectorDisabled, c.expect.selectorDisabled);
      assert.equal(s.account, c.expect.account);
      assert.equal(s.api, c.expect.api);
      assert.equal(s.switchTitle, c.expect.switchTitle);
      assert.deepEqual(s.options.filter((o) => o.active).map((o) => o.id), c.expect.active);
      assert.deepEqual(s.options.filter((o) => o.selected === 'true').map((o) => o.id), c.expect.active);
      assert.deepEqual(s.options.map((o) => o.name), c.expect.names);
      assert.equal(s.empty, null);
    }));
  }

  test('no routes: the empty line, the label by mode, the selector off', () => withCodex({}, async (p) => {
    await p.push(routes({ profiles: [] }));
    let s = await pickerState(p.page);
    assert.equal(s.empty, '导入 API 后可在此切换路线');
    assert.equal(s.label, '选择 API 分组');
    assert.equal(s.selectorDisabled, true);
    await p.push(routes({ officialMode: true }));
    s = await pickerState(p.page);
    assert.equal(s.label, 'API 暂不可用');
    assert.equal(s.empty, '导入 API 后可在此切换路线');
  }));

  test('the CC Switch import button follows ccSwitchImportAvailable', () => withCodex({}, async (p) => {
    assert.equal((await pickerState(p.page)).ccHidden, true);
    await p.push(routes({ profiles: THREE, ccSwitchImportAvailable: true }));
    assert.equal((await pickerState(p.page)).ccHidden, false);
    await p.page.click('#import-ccswitch-btn');
    assert.deepEqual(await p.sent(), [{ action: 'import-ccswitch-profiles', ...FORM }]);
    await p.push({ type: 'launcher-operation', busy: false }, routes({ profiles: THREE, ccSwitchImportAvailable: false }));
    assert.equal((await pickerState(p.page)).ccHidden, true);
  }));
});

describe('route picker', () => {
  test('opening, the active route, another route, closing', () => withCodex({}, async (p) => {
    const { page } = p;
    await p.push(routes({ profiles: THREE, currentId: 'p-2' }));
    await page.click('#route-select-btn');
    assert.equal(await page.getAttribute('#route-select-btn', 'aria-expanded'), 'true');
    assert.ok(await page.$eval('#route-picker-backdrop', (e) => e.classList.contains('open')));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.route), 'p-2');

    // Keys move the focus among the options, wrapping around.
    const focused = async (key) => {
      await page.keyboard.press(key);
      return page.evaluate(() => document.activeElement.dataset.route);
    };
    assert.equal(await focused('ArrowDown'), 'p-3');
    assert.equal(await focused('ArrowDown'), 'p-1');
    assert.equal(await focused('ArrowUp'), 'p-3');
    assert.equal(await focused('Home'), 'p-1');
    assert.equal(await focused('End'), 'p-3');

    // The active route: the picker closes and nothing is sent.
    await page.click('.route-option[data-route="p-2"]');
    assert.equal(await page.getAttribute('#route-select-btn', 'aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'route-select-btn');
    assert.deepEqual(await p.sent(), []);

    // Escape, the close button and the backdrop close it too.
    for (const close of [() => page.keyboard.press('Escape'), () => page.click('#route-picker-backdrop .modal-close'),
      () => page.mouse.click(10, 10)]) {
      await page.click('#route-select-btn');
      assert.ok(await page.$eval('#route-picker-backdrop', (e) => e.classList.contains('open')));
      await close();
      assert.ok(!(await page.$eval('#route-picker-backdrop', (e) => e.classList.contains('open'))));
    }

    // Another route: sent once, with the busy status, and every option off until the host answers.
    await page.click('#route-select-btn');
    await page.click('.route-option[data-route="p-1"]');
    assert.deepEqual(await p.sent(), [{ action: 'select-route', profileId: 'p-1' }]);
    assert.equal(await p.text('#codex-pill'), '正在切换…');
    assert.equal(await page.$eval('#route-select-btn', (e) => e.disabled), true);
    assert.deepEqual((await pickerState(page)).options.map((o) => o.disabled), [true, true, true]);
    await p.push({ type: 'launcher-operation', busy: false, action: 'select-route' },
      routes({ profiles: THREE, currentId: 'p-1' }));
    const s = await pickerState(page);
    assert.equal(s.label, 'Route One');
    assert.deepEqual(s.options.map((o) => o.disabled), [false, false, false]);
  }));
});

describe('login-mode switch', () => {
  test('the checked choice sends nothing; the other sends once and waits for the host', () => withCodex({}, async (p) => {
    const { page } = p;
    await p.push(routes({ profiles: THREE, currentId: 'p-1' }));
    await page.click('[data-login-mode="api"]');
    assert.deepEqual(await p.sent(), []);

    await page.click('[data-login-mode="account"]');
    assert.deepEqual(await p.sent(), [{ action: 'set-official-mode', enabled: true }]);
    assert.equal(await p.text('#codex-pill'), '正在切换…');
    let s = await pickerState(page);
    assert.equal(s.account, 'true');
    assert.deepEqual(await page.$$eval('.official-switch-choice', (els) => els.map((e) => e.disabled)), [true, true]);

    await p.push({ type: 'launcher-operation', busy: false }, routes({ profiles: THREE, officialMode: true }));
    s = await pickerState(page);
    assert.equal(s.account, 'true');
    assert.equal(s.label, 'API 暂不可用');

    // Arrow keys move to the other choice and choose it.
    await p.clearSent();
    await page.focus('[data-login-mode="account"]');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await p.sent(), [{ action: 'set-official-mode', enabled: false }]);
  }));
});

describe('busy gating', () => {
  test('a conversation operation disables every launcher control and drops gated sends', () => withCodex({}, async (p) => {
    const { page } = p;
    await p.push(routes({ profiles: THREE, currentId: 'p-1', ccSwitchImportAvailable: true }));
    const controls = '#step-import-api, #reset-api-profiles-btn, #import-ccswitch-btn, .official-switch-choice, ' +
      '.route-option, #route-select-btn, #launch-button';
    const disabled = () => page.$$eval(controls, (els) => els.map((e) => e.disabled));

    await p.push({ type: 'history-operation', busy: true });
    assert.ok((await disabled()).every(Boolean), 'all launcher controls off');
    assert.equal(await page.evaluate(() => send('import-api', {})), false);
    assert.equal(await page.evaluate(() => send('clear-logs')), true, 'other actions still go');
    assert.deepEqual(await p.actions(), ['clear-logs']);

    await p.push({ type: 'history-operation', busy: false });
    assert.ok((await disabled()).every((d) => !d), 'all back on');
  }));

  test('import tile: running step, busy until the host ends the operation', () => withCodex({}, async (p) => {
    const { page } = p;
    await page.click('#step-import-api');
    assert.deepEqual(await p.sent(), [{ action: 'import-api', ...FORM }]);
    assert.ok(await page.$eval('#step-import-api', (e) => e.classList.contains('running')));
    assert.equal(await p.text('#setup-progress-label'), '正在导入 API…');
    assert.equal(await p.text('#codex-pill'), '正在处理…');
    assert.equal(await page.$eval('#step-import-api', (e) => e.disabled), true);
    assert.equal(await page.$eval('#launch-button', (e) => e.disabled), true);

    await p.push({ type: 'launcher-operation', busy: true, action: 'import-api' },
      { type: 'step', id: 'import-api', state: 'success' },
      { type: 'launcher-operation', busy: false, action: 'import-api' });
    assert.ok(await page.$eval('#step-import-api', (e) => e.classList.contains('success')));
    assert.equal(await p.text('#setup-progress-label'), '已完成');
    assert.equal(await page.$eval('#step-import-api', (e) => e.disabled), false);

    // The reset button turns itself off before sending.
    await p.clearSent();
    await page.click('#reset-api-profiles-btn');
    assert.deepEqual(await p.sent(), [{ action: 'reset-api-profiles', ...FORM }]);
    assert.equal(await page.$eval('#reset-api-profiles-btn', (e) => e.disabled), true);
  }));

  test('a step success hides the progress box 1.6 s later', () => withCodex({ clock: true }, async (p) => {
    await p.push({ type: 'step', id: 'import-api', state: 'success' });
    const shown = () => p.page.$eval('#setup-progress', (e) => e.classList.contains('show'));
    assert.equal(await p.text('#setup-progress-pct'), '100%');
    await p.page.clock.runFor(1500);
    assert.equal(await shown(), true);
    await p.page.clock.runFor(200);
    assert.equal(await shown(), false);
  }));
});

describe('files menu and install dialog', () => {
  test('files menu: hover, click, items send and close', () => withCodex({}, async (p) => {
    const { page } = p;
    const open = () => page.$eval('#files-menu', (e) => e.classList.contains('open'));
    await page.hover('#codex-files-btn');
    assert.equal(await open(), true);
    assert.equal(await page.isVisible('#files-menu'), true);
    await page.mouse.move(5, 300);
    assert.equal(await open(), false);

    await page.click('#codex-files-btn');
    assert.equal(await open(), true);
    assert.deepEqual(await page.$$eval('#files-menu [role="menuitem"]', (els) => els.map((e) =>
      [e.dataset.action, e.querySelector('.files-menu-label').textContent, e.querySelector('.files-menu-hint').textContent])),
    [['open-codex-root', '打开根目录', '打开 %USERPROFILE%\\.codex'],
      ['open-codex-config', '打开 config', '使用记事本打开 config.toml']]);
    await page.click('[data-action="open-codex-config"]');
    assert.deepEqual(await p.sent(), [{ action: 'open-codex-config', ...FORM }]);
    assert.equal(await open(), false);

    await page.click('#codex-files-btn');
    await page.keyboard.press('Escape');
    assert.equal(await open(), false);
  }));

  test('install: the tile opens the dialog, the choice sends and shows progress', () => withCodex({}, async (p) => {
    const { page } = p;
    await page.click('#step-install-codex');
    assert.deepEqual(await p.sent(), []);
    assert.ok(await page.$eval('#install-codex-backdrop', (e) => e.classList.contains('open')));
    await page.keyboard.press('Escape');
    assert.ok(!(await page.$eval('#install-codex-backdrop', (e) => e.classList.contains('open'))));

    await page.click('#step-install-codex');
    await page.click('[data-action="install-apple-silicon"]');
    assert.deepEqual(await p.sent(), [{ action: 'install-apple-silicon', ...FORM }]);
    assert.ok(!(await page.$eval('#install-codex-backdrop', (e) => e.classList.contains('open'))));
    assert.ok(await page.$eval('#step-install-codex', (e) => e.classList.contains('running')));
    assert.equal(await p.text('#setup-progress-label'), '正在打开 macOS 安装方式…');
    assert.equal(await p.text('#setup-progress-pct'), '…');
    // Not a gated action: the page does not mark itself busy for it.
    assert.equal(await page.$eval('#step-import-api', (e) => e.disabled), false);
  }));
});

describe('top-up hand-over', () => {
  test('signed out: other dialogs close, the sign-in is asked for', () => withCodex({}, async (p) => {
    const { page } = p;
    await page.click('#step-install-codex');
    await p.push({ type: 'navigate-topup' });
    assert.ok(!(await page.$eval('#install-codex-backdrop', (e) => e.classList.contains('open'))));
    assert.ok(await page.$eval('#login-backdrop', (e) => e.classList.contains('open')));
    assert.equal(await p.text('#toast-stack .toast'), '请先登录账户');
    assert.deepEqual(await p.sent(), []);
  }));

  test('signed in: opens the top-up once, and only closes the others when it is open', () => withCodex({}, async (p) => {
    const { page } = p;
    await p.signIn();
    await p.push(routes({ profiles: THREE }));
    await page.click('#route-select-btn');
    await p.push({ type: 'navigate-topup' });
    assert.ok(!(await page.$eval('#route-picker-backdrop', (e) => e.classList.contains('open'))));
    assert.ok(await page.$eval('#topup-backdrop', (e) => e.classList.contains('open')));
    assert.deepEqual(await p.actions(), ['open-topup']);

    await page.evaluate(() => openModal('support'));  // a dialog over the open top-up
    await p.push({ type: 'navigate-topup' });
    assert.ok(!(await page.$eval('#support-backdrop', (e) => e.classList.contains('open'))));
    assert.ok(await page.$eval('#topup-backdrop', (e) => e.classList.contains('open')));
    assert.deepEqual(await p.actions(), ['open-topup']);
  }));
});
