// The ZCode page's own parts (setup tiles, model configuration card, group dialog, launcher busy
// handling, import summary) on the built page, driven through a fake host.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/browser.mjs';
import { buildPages, serveDist, openModulePage } from './lib/module-pages.mjs';

const FORM = { baseUrl: 'https://relay.test', username: 'alice', password: 'pw-123456', debugPort: 9230 };
const SETTINGS = { type: 'settings', baseUrl: FORM.baseUrl, username: 'alice', password: FORM.password,
  appVersion: '1.0.2' };
const LAUNCHER = ['#step-install-zcode', '#step-import-api', '#zcode-reset-api-profiles-btn', '#launch-button'];

let browser;
let built;
let outside;

before(async () => {
  built = buildPages();
  browser = await launch();
  outside = await serveDist(browser.context, built.dir);
});

after(async () => {
  await browser?.close();
  built?.cleanup();
  assert.deepEqual(outside, [], 'the page never reaches outside its own origin');
});

async function withZcode(body) {
  const p = await openModulePage(browser.context, 'zcode');
  try {
    await p.push(SETTINGS);
    await p.clearSent();
    await body(p);
    assert.deepEqual(p.errors, [], 'no script errors');
  } finally {
    await p.page.close();
  }
}

const disabled = (page, selectors) => Promise.all(selectors.map((s) => page.$eval(s, (e) => e.disabled)));
const tileState = (page, id) => page.$eval(id, (e) => ['running', 'success', 'error'].filter((c) => e.classList.contains(c)));

describe('zcode page', () => {
  test('card, tiles and group dialog at load', () => withZcode(async (p) => {
    const { page } = p;
    assert.equal(await p.text('#model-config-state'), '8组供应商');
    assert.equal(await p.text('#status-meta'), '尚未更新余额');
    const reset = await page.$eval('#zcode-reset-api-profiles-btn',
      (e) => [e.dataset.action, e.title, e.getAttribute('aria-label')]);
    assert.deepEqual(reset, ['reset-api-profiles', '清除 Tamblin 令牌并重新导入 8 组 API', '清除 Tamblin 令牌并重新导入 8 组 API']);
    const tiles = await page.$$eval('.setup-item', (els) => els.map((e) => [e.id, e.dataset.action, e.title, e.textContent.trim()]));
    assert.deepEqual(tiles, [
      ['step-install-zcode', 'download-zcode', '安装 ZCode', '安装 ZCode'],
      ['step-import-api', 'import-api', '导入 API', '导入 API'],
      ['', 'open-local-directory', '打开 ZCode 配置目录', '本地目录'],
    ]);
    assert.equal(await page.$eval('#launch-button', (e) => [e.dataset.action, e.title].join('|')), 'start-zcode|启动 ZCode');

    assert.equal(await page.isVisible('#route-details-backdrop'), false);
    await page.getByRole('button', { name: '分组与模型' }).click();
    await page.waitForSelector('#route-details-backdrop.open');
    const groups = await page.$$eval('#route-details-list li', (els) => els.map((e) => e.textContent));
    assert.deepEqual(groups, ['O丨Gemini-1', 'O丨Gemini-2', 'O丨Gemini-3', 'P丨国产模型', 'P丨国产模型-2',
      'P丨国产模型-3', 'R丨Grok-3', 'R丨Grok-4'].map((g) => g + 'API 路线'));
    await page.getByRole('button', { name: '知道了' }).click();
    await page.waitForSelector('#route-details-backdrop:not(.open)', { state: 'attached' });
    assert.deepEqual(await p.sent(), [], 'the dialog is the page\'s own');
  }));

  test('tiles mark their step and send with the form; the reset sends nothing else', () => withZcode(async (p) => {
    const { page } = p;
    await page.click('#step-import-api');
    assert.deepEqual(await tileState(page, '#step-import-api'), ['running']);
    assert.deepEqual(await p.sent(), [{ action: 'import-api', ...FORM }]);
    await p.push({ type: 'launcher-operation', busy: false });

    await p.clearSent();
    await page.click('#zcode-reset-api-profiles-btn');
    assert.deepEqual(await p.sent(), [{ action: 'reset-api-profiles' }]);
    // Signed out, the host fails it: the import tile ends in its error state.
    await p.push({ type: 'launcher-operation', busy: false }, { type: 'step', id: 'import-api', state: 'error' },
      { type: 'status', text: '操作未完成，请查看提示后重试。' }, { type: 'toast', message: '请先登录。', error: true });
    assert.deepEqual(await tileState(page, '#step-import-api'), ['error']);

    await p.clearSent();
    await page.click('#step-install-zcode');
    assert.deepEqual(await tileState(page, '#step-install-zcode'), ['running']);
    assert.deepEqual(await p.sent(), [{ action: 'download-zcode', ...FORM }]);
    await p.push({ type: 'launcher-operation', busy: false });

    await p.clearSent();
    await page.click('.setup-item[data-action="open-local-directory"]');
    assert.deepEqual(await p.sent(), [{ action: 'open-local-directory', ...FORM }]);
    // A step id of another installer still marks the install tile.
    await p.push({ type: 'step', id: 'install-online', state: 'success' });
    assert.deepEqual(await tileState(page, '#step-install-zcode'), ['success']);
  }));

  test('launcher busy: controls off while it runs, the busy pair may come twice', () => withZcode(async (p) => {
    const { page } = p;
    await page.click('#step-install-zcode');
    assert.deepEqual(await disabled(page, LAUNCHER), [true, true, true, true]);
    assert.deepEqual(await disabled(page, ['.setup-item[data-action="open-local-directory"]', '#refresh-balance-btn']),
      [false, false], 'the folder tile and the account controls stay usable');
    await p.clearSent();
    await page.click('#step-import-api', { force: true });
    await page.click('#zcode-reset-api-profiles-btn', { force: true });
    assert.deepEqual(await p.sent(), [], 'nothing is sent while busy');

    await p.push({ type: 'launcher-operation', busy: true }, { type: 'launcher-operation', busy: true });
    assert.deepEqual(await disabled(page, LAUNCHER), [true, true, true, true]);
    await p.push({ type: 'launcher-operation', busy: false }, { type: 'launcher-operation', busy: false });
    assert.deepEqual(await disabled(page, LAUNCHER), [false, false, false, false]);
  }));

  test('the import summary counts the groups written', () => withZcode(async (p) => {
    const groups = ['O丨Gemini-1', 'O丨Gemini-2', 'P丨国产模型', 'P丨国产模型-2', 'R丨Grok-3', 'R丨Grok-4', 'O丨Gemini-3',
      'P丨国产模型-3'].map((name) => ({ name, count: 2 }));
    await p.push({ type: 'import-complete', groups }, { type: 'step', id: 'import-api', state: 'success' });
    assert.equal(await p.text('#model-config-state'), '已导入 8 组');
    assert.deepEqual(await tileState(p.page, '#step-import-api'), ['success']);
    await p.push({ type: 'import-complete', groups: [] });
    assert.equal(await p.text('#model-config-state'), '已导入 0 组');
  }));
});
