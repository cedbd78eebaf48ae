// The Claude page's own parts (the import count, the busy handling of its three long operations,
// the progress box, the files menu from the template, the route details dialog) on the built
// page, driven through a fake host.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './lib/module-pages.mjs';

const FORM = { baseUrl: 'https://relay.test', username: 'alice', password: '', debugPort: 9230 };
const SETTINGS = { type: 'settings', baseUrl: FORM.baseUrl, username: 'alice', appVersion: '1.0.2' };


const { withPage } = pageSuite();

const withClaude = (options, body) => withPage('claude', options, async (p) => {
  await p.push(SETTINGS);
  await p.clearSent();
  await body(p);
});

const box = (page) => page.evaluate(() => [
  document.getElementById('setup-progress').classList.contains('show'),
  document.getElementById('setup-progress-label').textContent,
  document.getElementById('setup-progress-meta').textContent,
]);

describe('import count', () => {
  test('the state label shows the whole count, or 未导入', () => withClaude({}, async (p) => {
    assert.equal(await p.text('#api-import-state'), '未导入');
    for (const [count, shown] of [[6, '已导入 6 条路线'], [0, '未导入'], [-2, '未导入'], ['abc', '未导入'],
      [2.7, '已导入 2 条路线'], [undefined, '未导入']]) {
      await p.push({ type: 'import-status', importedCount: count });
      assert.equal(await p.text('#api-import-state'), shown, String(count));
    }
  }));
});

describe('long operations', () => {
  const controls = ['#step-import-api', '#reset-api-profiles-btn', '#launch-button', '#login-toggle-btn'];
  const disabled = (page) => Promise.all(controls.map((s) => page.isDisabled(s)));

  test('while an install runs, the other operations and logout wait', () => withClaude({}, async (p) => {
    const { page } = p;
    await p.signIn();
    await page.click('#step-install-codex');
    assert.deepEqual(await p.sent(), [{ action: 'install-online', ...FORM }]);
    assert.deepEqual(await disabled(page), [true, true, true, true]);
    assert.ok(await page.$eval('#step-install-codex', (e) => e.classList.contains('running')));
    assert.deepEqual(await box(page), [true, '正在安装 Claude…', '请稍候，可在诊断日志查看详情']);
    for (const selector of controls) await page.$eval(selector, (e) => e.click());
    assert.deepEqual(await p.actions(), ['install-online'], 'nothing else goes out');

    await p.push({ type: 'install-operation', busy: true }, { type: 'install-operation', busy: false });
    assert.deepEqual(await disabled(page), [false, false, false, false]);
    await page.click('#step-import-api');
    assert.deepEqual(await p.actions(), ['install-online', 'import-api']);
    assert.equal(await p.text('#reset-api-profiles-btn'), '处理中…');
    await p.push({ type: 'api-operation', busy: false });
    assert.equal(await p.text('#reset-api-profiles-btn'), '删除 API');
  }));

  test('删除 API while signed out opens the sign-in and sends nothing', () => withClaude({}, async (p) => {
    const { page } = p;
    await page.click('#reset-api-profiles-btn');
    assert.deepEqual(await p.sent(), []);
    assert.ok(await page.$eval('#login-backdrop', (e) => e.classList.contains('open')));
    assert.equal(await p.text('.toast.error'), '请先登录后再删除并导入 API');
    await page.keyboard.press('Escape');
    await p.signIn();
    await page.click('#reset-api-profiles-btn');
    assert.deepEqual(await p.sent(), [{ action: 'reset-api-profiles', ...FORM }]);
  }));

  test('the launch button sends one start and marks the page busy until the host closes it', () => withClaude({}, async (p) => {
    const { page } = p;
    await page.click('#launch-button');
    await page.$eval('#launch-button', (b) => b.click());
    assert.deepEqual(await p.sent(), [{ action: 'start-codex' }]);
    assert.equal(await p.text('#codex-pill'), '正在打开 Claude…');
    assert.deepEqual(await box(page), [true, '正在打开 Claude', '正在等待 Claude 窗口']);
    assert.ok(await page.isDisabled('#step-import-api'));
    await page.click('#step-import-api', { force: true });
    assert.deepEqual(await p.actions(), ['start-codex']);

    await p.push({ type: 'launcher-operation', busy: true }, { type: 'launch-operation', busy: true, restart: false },
      { type: 'launch-operation', busy: false }, { type: 'status', text: 'Claude 窗口已打开' },
      { type: 'launcher-operation', busy: false });
    assert.equal(await page.getAttribute('#codex-pill', 'class'), 'status-pill ok');
    assert.ok(await page.isEnabled('#step-import-api'));
    assert.ok(await page.isEnabled('#launch-button'));
  }));
});

describe('progress box', () => {
  test('a success hides it when nothing runs; a failure stays until the next operation', () => withClaude({ clock: true }, async (p) => {
    const { page } = p;
    await p.signIn();
    await page.click('#step-import-api');
    await p.push({ type: 'api-operation', busy: true }, { type: 'step', id: 'import-api', state: 'running' },
      { type: 'step', id: 'import-api', state: 'success' });
    assert.deepEqual(await box(page), [true, '已完成', '']);
    await page.clock.runFor(2000);
    assert.equal((await box(page))[0], true, 'still busy: the box stays');
    await p.push({ type: 'progress', label: 'API 已导入，Claude 已打开', percent: 100, meta: '', indeterminate: false,
      done: true, error: false }, { type: 'api-operation', busy: false });
    await page.clock.runFor(1400);
    assert.equal((await box(page))[0], true);
    await page.clock.runFor(200);
    assert.equal((await box(page))[0], false, 'hidden 1.5 s after the final progress');

    // An import whose restart failed: the step counts as done, the failure stays on screen.
    await page.click('#step-import-api');
    await p.push({ type: 'api-operation', busy: true }, { type: 'step', id: 'import-api', state: 'success' },
      { type: 'progress', label: 'API 已导入，Claude 重启失败', percent: 100, meta: '六条 API 已导入…', indeterminate: false,
        done: true, error: true }, { type: 'status', text: 'Claude 重启失败' }, { type: 'api-operation', busy: false });
    await page.clock.runFor(5000);
    assert.ok(await page.$eval('#step-import-api', (e) => e.classList.contains('success')));
    assert.deepEqual(await box(page), [true, 'API 已导入，Claude 重启失败', '六条 API 已导入…']);
    assert.equal(await page.getAttribute('#codex-pill', 'class'), 'status-pill err');

    await page.click('#step-import-api');
    assert.deepEqual(await box(page), [true, '正在导入 API…', '请稍候，可在诊断日志查看详情']);
  }));
});

describe('files menu and route details', () => {
  test('the files menu comes from the template with its one item', () => withClaude({}, async (p) => {
    const { page } = p;
    const open = () => page.$eval('#files-menu', (e) => e.classList.contains('open'));
    assert.equal(await page.getAttribute('#files-menu', 'aria-label'), 'Claude 配置');
    assert.equal(await page.getAttribute('#codex-files-btn', 'aria-label'), '打开 Claude 配置菜单');
    await page.hover('#codex-files-btn');
    assert.equal(await open(), true);
    assert.deepEqual(await page.$$eval('#files-menu [role="menuitem"]', (els) => els.map((e) =>
      [e.dataset.action, e.querySelector('.files-menu-label').textContent, e.querySelector('.files-menu-hint').textContent])),
    [['open-codex-root', '打开配置目录', '打开 ~/Library/Application Support/Claude-3p']]);
    assert.equal(await p.text('#files-menu .files-menu-head'), '选择文件操作');
    await page.click('[data-action="open-codex-root"]');
    assert.deepEqual(await p.sent(), [{ action: 'open-codex-root', ...FORM }]);
    assert.equal(await open(), false);
    await page.click('#codex-files-btn');
    await page.keyboard.press('Escape');
    assert.equal(await open(), false);
  }));

  test('分组与模型 lists the six routes and closes', () => withClaude({}, async (p) => {
    const { page } = p;
    const shown = () => page.$eval('#route-details-backdrop', (e) => e.classList.contains('open'));
    await page.click('text=分组与模型');
    assert.equal(await shown(), true);
    assert.deepEqual(await page.$$eval('#route-details li', (els) => els.map((e) => e.textContent)),
      ['N丨ClaudeAPI 路线', 'N丨Claude-2API 路线', 'N丨Claude-3默认分组', 'N丨Claude-4API 路线',
        'N丨Claude-VOSK-1API 路线', 'N丨Claude-VOSK-2API 路线']);
    await page.click('#route-details .btn');
    assert.equal(await shown(), false);
    await page.click('text=分组与模型');
    await page.keyboard.press('Escape');
    assert.equal(await shown(), false);
    assert.deepEqual(await p.sent(), []);
  }));
});
