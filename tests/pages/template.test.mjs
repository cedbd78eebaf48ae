// The shared module page template and the account panels, on each of the three built pages,
// driven through a fake host that records the actions and pushes host messages.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { pageSuite, MODULES, ORIGIN } from './lib/module-pages.mjs';

const SHOTS = process.env.MORVEL_SHOTS_DIR || '/tmp/morvel-shots';
const SUB_NAMES = { codex: 'Brisant', zcode: 'Tamblin', claude: 'Ostrel' };
const LAUNCH = { codex: ['start-codex', 'restart-codex'], zcode: ['start-zcode', 'restart-zcode'],
  claude: ['start-codex', 'restart-codex'] };
const FORM = { baseUrl: 'https://relay.test', username: 'alice', password: 'pw-123456', debugPort: 9333 };
const SETTINGS = { type: 'settings', baseUrl: FORM.baseUrl, username: ' alice ', password: FORM.password,
  debugPort: FORM.debugPort, appVersion: 'v1.0.2' };

const suite = pageSuite();
const { withPage } = suite;

async function lastSent(p) {
  const sent = await p.sent();
  return sent[sent.length - 1];
}

describe('frame', () => {
  for (const module of MODULES) {
    test(`${module}: document, switcher, version and the first action`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      assert.equal(await page.title(), 'Morvel Pro');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      assert.equal(await page.evaluate(() => document.body.className), 'morvel-theme');
      assert.equal(await page.evaluate(() => document.body.dataset.profile), module);
      assert.equal((await p.text('#software-trigger')).trim(), SUB_NAMES[module]);
      const selected = await page.$$eval('[data-software][aria-selected="true"]', (els) => els.map((e) => e.dataset.software));
      assert.deepEqual(selected, [module]);
      assert.deepEqual(await page.$$eval('[data-software]', (els) => els.map((e) => e.dataset.software)), MODULES);
      assert.equal(await p.text('#app-version'), '1.0.2');
      assert.equal(await p.text('#usage-guide-title'), `${SUB_NAMES[module]} 使用教程`);
      const windows = await page.$$eval('[data-window]', (els) => els.map((e) => e.dataset.window));
      assert.deepEqual(windows, module === 'codex' ? ['minimize', 'close'] : ['minimize', 'maximize', 'close']);
      const source = module === 'codex' ? '版本信息来自官方发布源，点击后前往 Brisant 官网下载'
        : `点击后将前往 ${SUB_NAMES[module]} 官网下载最新版本`;
      assert.equal(await p.text('#update-backdrop .hint'), source);
      assert.equal(await page.getAttribute('#launch-button', 'data-action'), LAUNCH[module][0]);
      await page.waitForTimeout(50);
      assert.deepEqual(await p.sent(), [{ action: 'ui-ready' }]);
    }));
  }

  test('a host that answers ui-ready at once reaches every script of the page', () => withPage('zcode', {
    readyAnswer: [SETTINGS, { type: 'balance', loggedIn: true, username: 'alice', balanceText: '$1',
      refreshedAt: '2024/05/06 10:15:42' }],
  }, async (p) => {
    assert.equal(await p.text('#app-version'), '1.0.2', 'the chrome script saw the settings');
    assert.equal(await p.text('#status-meta'), '更新于 10:15', 'and the balance');
    assert.equal(await p.text('#balance-value'), '$1');
  }));

  test('without a bridge the page renders and sends nothing', () => withPage('codex', { noHost: true }, async (p) => {
    await p.page.click('[data-action="open-site"]');
    await p.page.click('#launch-button');
    assert.equal(await p.page.evaluate(() => typeof window.__host), 'undefined');
    assert.equal(await p.text('#runtime-text'), '启动中');
  }));

  test('window outline: the step sits at 0.42 of the width, at least 182px, never within 104px of the right', async () => {
    for (const [width, height, tab] of [[460, 640, 193.2], [360, 520, 182], [280, 520, 176], [1000, 700, 420]]) {
      await withPage('zcode', { viewport: { width, height } }, async (p) => {
        const d = await p.page.getAttribute('#window-outline path', 'd');
        const match = d.match(/^M26,0 L([\d.]+),0 C/);
        assert.ok(match, d);
        assert.equal(Number(match[1]), tab, `width ${width}`);
        assert.match(d, new RegExp(`L${width - 26},36 `));
        assert.equal(await p.page.getAttribute('#window-outline', 'viewBox'), `0 0 ${width} ${height}`);
      });
    }
  });
});

describe('host messages', () => {
  for (const module of MODULES) {
    test(`${module}: dispatch by type`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      await p.push({ type: 'assets', appLogo: 'app-logo.png', supportQr: 'support-qr.png' }, SETTINGS);
      assert.match(await page.getAttribute('#app-logo', 'src'), /app-logo\.png$/);
      assert.match(await page.getAttribute('#support-qr', 'src'), /support-qr\.png$/);
      // Setting the address starts the picture's fetch, which ends on its own time: the element
      // is waited for until it has settled (one held back until its dialog opens never does).
      await page.waitForFunction(() => document.querySelector('#support-qr').complete);
      assert.ok(await page.evaluate(() => document.querySelector('#support-qr').complete));
      assert.equal(await p.text('#app-version'), '1.0.2', 'the version button keeps the product version');
      assert.equal(await page.inputValue('#username'), ' alice ');

      await p.clearSent();
      await page.click('#refresh-balance-btn');
      assert.deepEqual(await lastSent(p), { action: 'refresh-balance', ...FORM });
      assert.ok(await page.$eval('#refresh-balance-btn', (e) => e.classList.contains('spinning')));

      await p.push({ type: 'balance', loggedIn: true, username: '', displayName: 'Alice D', balanceText: '$7.25',
        refreshedAt: '2024-05-06 10:15:42' });
      assert.equal(await p.text('#balance-value'), '$7.25');
      assert.equal(await p.text('#user-value'), 'Alice D');
      assert.equal(await p.text('#login-toggle-btn'), '退出');
      assert.equal(await page.getAttribute('#login-toggle-btn', 'data-action'), 'logout');
      assert.equal(await page.getAttribute('#login-toggle-btn', 'class'), 'head-btn danger');
      assert.equal(await page.getAttribute('#login-pill', 'class'), 'login-state-pill ok');
      assert.ok(!(await page.$eval('#refresh-balance-btn', (e) => e.classList.contains('spinning'))));
      assert.equal(await p.text('#status-meta'), '更新于 10:15');
      if (module === 'claude') {
        assert.equal(await page.getAttribute('#refresh-balance-btn', 'title'), '余额更新于 2024-05-06 10:15:42');
      }
      await p.push({ type: 'balance', loggedIn: true, username: '', displayName: '', balanceText: '', refreshedAt: 'soon' });
      assert.equal(await p.text('#user-value'), '已登录');
      assert.ok(await page.$eval('#user-value', (e) => e.classList.contains('is-empty')));
      assert.equal(await p.text('#balance-value'), '$--');
      assert.equal(await p.text('#status-meta'), '更新于 soon');
      await p.push({ type: 'balance', loggedIn: false, username: 'alice', balanceText: '' });
      assert.deepEqual(await page.$$eval('#user-value, #login-pill, #login-toggle-btn', (els) => els.map((e) => e.textContent)),
        ['未登录', '未登录', '登录']);
      assert.equal(await page.getAttribute('#login-toggle-btn', 'data-action'), 'open-login');

      // Status pill: Codex and Claude show it, ZCode ignores the text.
      await p.push({ type: 'status', text: '注入成功' });
      if (module === 'zcode') {
        assert.equal(await page.$('#codex-pill'), null);
      } else {
        assert.equal(await p.text('#codex-pill'), '注入成功');
        assert.equal(await page.getAttribute('#codex-pill', 'class'), 'status-pill ok');
        await p.push({ type: 'status', text: '启动失败' });
        assert.equal(await page.getAttribute('#codex-pill', 'class'), 'status-pill err');
        await p.push({ type: 'status', text: '' });
        assert.equal(await p.text('#codex-pill'), '未启动');
      }

      await p.push({ type: 'log', level: 'error', message: '出错了' }, { type: 'log', level: 'ok', message: '好了' },
        { type: 'log', level: 'info', message: '普通' });
      const lines = await page.$$eval('#log .line', (els) => els.map((e) => [e.className, e.textContent]));
      assert.deepEqual(lines.map((l) => l[0]), ['line err', 'line ok', 'line']);
      for (const [, text] of lines) assert.match(text, /^\[\d{2}:\d{2}:\d{2}\] /);
      assert.equal(lines[0][1].slice(11), '出错了');

      await p.push({ type: 'toast', message: '普通提示' }, { type: 'toast', error: true, message: '失败提示' });
      assert.deepEqual(await page.$$eval('#toast-stack .toast', (els) => els.map((e) => [e.className, e.textContent])),
        [['toast', '普通提示'], ['toast error', '失败提示']]);

      await p.push({ type: 'update-available', latestVersion: 'v2.0.0', currentVersion: '1.0.2', notes: '  修复问题  ' });
      assert.equal(await p.text('#update-version'), `发现 ${SUB_NAMES[module]} v2.0.0（当前 v1.0.2），是否前往官网下载？`);
      assert.equal(await p.text('#update-notes'), '修复问题');
      assert.ok(await page.isVisible('#update-backdrop'));
      await p.push({ type: 'update-available', latestVersion: '2.1', currentVersion: 'v1.0.2', notes: ' ' });
      assert.equal(await p.text('#update-notes'), '新版已经发布，建议下载更新。');

      await p.push({ type: 'no-such-type', x: 1 }, null, 'not json', { type: 42 });
    }));
  }

  test('progress box and step states', () => withPage('codex', { clock: true }, async (p) => {
    const { page } = p;
    const box = () => page.$eval('#setup-progress', (e) => [e.className, ...['label', 'pct', 'meta']
      .map((k) => document.getElementById('setup-progress-' + k).textContent), document.getElementById('setup-progress-fill').style.width]);
    await p.push({ type: 'progress', label: '下载中', meta: '1 / 3' });
    assert.deepEqual(await box(), ['setup-progress show indeterminate', '下载中', '…', '1 / 3', '']);
    await p.push({ type: 'progress', percent: 142.26 });
    assert.deepEqual(await box(), ['setup-progress show', '处理中…', '100%', '1 / 3', '100%'], 'no meta keeps the old one');
    await p.push({ type: 'progress', percent: 42.26, meta: '' });
    assert.deepEqual((await box()).slice(2), ['42%', '', '42.3%']);
    await p.push({ type: 'progress', label: '校验', percent: 'x', done: true });
    assert.deepEqual(await box(), ['setup-progress show', '校验', '0%', '', '0%']);
    await page.clock.runFor(1400);
    assert.ok(await page.isVisible('#setup-progress'));
    await page.clock.runFor(200);
    assert.ok(!(await page.isVisible('#setup-progress')), 'a finished progress hides after 1.5 s');
    await p.push({ type: 'progress', label: '失败了', percent: 40, done: true, error: true });
    await page.clock.runFor(3000);
    assert.ok(await page.isVisible('#setup-progress'), 'a failed progress stays');

    await p.push({ type: 'step', id: 'import-api', state: 'running' });
    assert.ok(await page.$eval('#step-import-api', (e) => e.classList.contains('running')));
    assert.deepEqual(await box(), ['setup-progress show indeterminate', '正在导入 API…', '…', '请稍候，可在诊断日志查看详情', '40%']);
    await p.push({ type: 'step', id: 'install-apple-silicon', state: 'error' });
    assert.equal(await page.getAttribute('#step-install-codex', 'class'), 'setup-item tone-1 error');
    assert.deepEqual((await box()).slice(0, 4), ['setup-progress show', '失败', '100%', '请查看诊断日志']);
    await p.push({ type: 'step', id: 'import-api', state: 'success' });
    assert.equal(await page.getAttribute('#step-import-api', 'class'), 'setup-item tone-3 success');
    assert.deepEqual((await box()).slice(0, 3), ['setup-progress show', '已完成', '100%']);
    await page.clock.runFor(1590);
    assert.ok(await page.isVisible('#setup-progress'));
    await page.clock.runFor(20);
    assert.ok(!(await page.isVisible('#setup-progress')), 'a successful step hides the box after 1.6 s');
  }));

  test('ZCode maps every install step id to its install tile', () => withPage('zcode', {}, async (p) => {
    for (const id of ['install-zcode', 'install-codex', 'install-online', 'install-offline']) {
      await p.push({ type: 'step', id, state: 'running' });
      assert.equal(await p.page.getAttribute('#step-install-zcode', 'class'), 'setup-item running', id);
      assert.equal(await p.text('#setup-progress-label'), '正在安装 ZCode…');
      await p.push({ type: 'step', id, state: 'success' });
    }
  }));
});

describe('buttons', () => {
  for (const module of MODULES) {
    test(`${module}: what each template button sends`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      await p.push(SETTINGS);
      await p.push({ type: 'log', message: 'x' });
      const cases = [
        ['[data-window="minimize"]', [{ action: 'window-minimize' }], null, true],
        ['[data-window="close"]', [{ action: 'window-close' }], null, true],
        ['[data-action="open-site"]', [{ action: 'open-site', ...FORM }]],
        ['[data-action="open-logs"]', [], '#logs-backdrop'],
        ['[data-action="clear-logs"]', [{ action: 'clear-logs' }], '#logs-backdrop'],
        ['#logs-backdrop .modal-close', []],
        ['#login-toggle-btn', [], '#login-backdrop'],
        ['#login-backdrop [data-close]', []],
        ['[data-action="open-register"]', [], '#register-backdrop'],
        ['#register-backdrop .modal-close', []],
        ['[data-action="open-support"]', [], '#support-backdrop'],
        ['#support-backdrop .btn', []],
        ['#app-version', [], '#about-backdrop'],
        ['#about-backdrop .btn', []],
      ];
      for (const [selector, expected, opens, evaluateClick] of cases) {
        await p.clearSent();
        if (evaluateClick) await page.$eval(selector, (e) => e.click());
        else await page.click(selector);
        assert.deepEqual(await p.sent(), expected, selector);
        const openDialogs = await page.$$eval('.backdrop.open', (els) => els.map((e) => '#' + e.id));
        assert.deepEqual(openDialogs, opens ? [opens] : [], selector);
      }
      assert.equal(await page.$$eval('#log .line', (els) => els.length), 0, 'clear-logs empties the log first');

      // The update dialog closes before download-update is sent.
      await p.push({ type: 'update-available', latestVersion: '2', currentVersion: '1' });
      await p.clearSent();
      await page.click('[data-action="download-update"]');
      assert.deepEqual(await p.sent(), [{ action: 'download-update' }]);
      assert.ok(!(await page.isVisible('#update-backdrop')));

      // Switcher: another module sends switch-software, the current one nothing.
      await page.click('#software-trigger');
      assert.ok(await page.isVisible('#software-menu'));
      assert.equal(await page.evaluate(() => document.activeElement.dataset.software), module);
      await page.keyboard.press('ArrowDown');
      const next = MODULES[(MODULES.indexOf(module) + 1) % 3];
      assert.equal(await page.evaluate(() => document.activeElement.dataset.software), next);
      await p.clearSent();
      await page.click(`[data-software="${module}"]`);
      assert.deepEqual(await p.sent(), []);
      await page.click('#software-trigger');
      await page.click(`[data-software="${next}"]`);
      assert.deepEqual(await p.sent(), [{ action: 'switch-software', software: next }]);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'software-trigger');

      // Escape closes the template's dialogs.
      for (const opener of ['[data-action="open-logs"]', '[data-action="open-support"]', '#app-version']) {
        await page.click(opener);
        await page.keyboard.press('Escape');
        assert.deepEqual(await page.$$eval('.backdrop.open', (els) => els.length), 0, opener);
      }
      // A mouse-down on the backdrop itself closes the dialog, one inside it does not.
      await page.click('[data-action="open-logs"]');
      await page.mouse.click(5, 5);
      assert.ok(await page.isVisible('#logs-backdrop .modal') === false);
    }));
  }
});

describe('sign-in and registration', () => {
  for (const module of MODULES) {
    test(`${module}: login dialog checks, pending state and its endings`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      await p.push({ ...SETTINGS, username: '', password: '' });
      await page.click('#login-toggle-btn');
      await page.waitForFunction(() => document.activeElement.id === 'username');
      await p.clearSent();
      for (const [user, pass] of [['', ''], ['   ', 'pw'], ['bob', '']]) {
        await page.fill('#username', user);
        await page.fill('#password', pass);
        await page.click('#login-submit-btn');
      }
      assert.deepEqual(await p.sent(), []);
      assert.deepEqual(await page.$$eval('.toast.error', (els) => [...new Set(els.map((e) => e.textContent))]), ['请输入用户名和密码']);

      const endings = [
        () => p.push({ type: 'toast', error: true, message: '用户名或密码错误' }),
        () => p.push({ type: 'log', level: 'error', message: '登录失败：网络错误' }),
        () => page.keyboard.press('Escape'),
      ];
      for (const end of endings) {
        if (!(await page.isVisible('#login-backdrop'))) await page.click('#login-toggle-btn');
        await page.fill('#username', '  bob ');
        await page.fill('#password', 'secret pw');
        await p.clearSent();
        await page.press('#password', 'Enter');
        assert.deepEqual(await p.sent(), [{ action: 'login', ...FORM, username: 'bob', password: 'secret pw' }]);
        assert.equal(await p.text('#login-submit-btn'), '登录中…');
        assert.ok(await page.isDisabled('#login-submit-btn'));
        await page.press('#password', 'Enter');
        assert.equal((await p.sent()).length, 1, 'a pending login is not sent twice');
        await end();
        assert.equal(await p.text('#login-submit-btn'), '确认登录');
        assert.ok(await page.isEnabled('#login-submit-btn'));
      }
      // An error log line about something else keeps the login pending; a balance closes the dialog.
      await page.click('#login-toggle-btn');
      await page.click('#login-submit-btn');
      await p.push({ type: 'log', level: 'error', message: '导入失败' }, { type: 'log', level: 'info', message: '登录中' });
      assert.equal(await p.text('#login-submit-btn'), '登录中…');
      await p.signIn('bob');
      assert.ok(!(await page.isVisible('#login-backdrop')));
      assert.equal(await p.text('#login-submit-btn'), '确认登录');

      await p.clearSent();
      await page.click('#login-toggle-btn');
      assert.deepEqual(await p.sent(), [{ action: 'logout', ...FORM, username: 'bob', password: 'secret pw' }]);
      assert.equal(await p.text('#login-toggle-btn'), '退出', 'the card changes only with the next balance');
    }));
  }

  test('registration checks, payload and register-ok', () => withPage('zcode', {}, async (p) => {
    const { page } = p;
    await p.push(SETTINGS);
    await page.click('[data-action="open-register"]');
    const good = { 'reg-username': ' carol ', 'reg-password': 'abcdefgh', 'reg-password2': 'abcdefgh',
      'reg-email': ' c@mail.com ', 'reg-code': ' 123456 ', 'reg-invite': '' };
    const cases = [
      [{ 'reg-username': '  ' }, '请输入用户名和密码'],
      [{ 'reg-password': '', 'reg-password2': '' }, '请输入用户名和密码'],
      [{ 'reg-password': 'abcdefg', 'reg-password2': 'abcdefg' }, '密码长度需为 8-20 位'],
      [{ 'reg-password': 'abcdefgh', 'reg-password2': 'abcdefgi' }, '两次输入的密码不一致'],
      [{ 'reg-password': ' abcdefg', 'reg-password2': 'abcdefg' }, '两次输入的密码不一致'],
      [{ 'reg-email': '  ' }, '请填写邮箱'],
      [{ 'reg-email': '@mail.com' }, '邮箱格式不正确'],
      [{ 'reg-email': 'cmail.com' }, '邮箱格式不正确'],
      [{ 'reg-email': 'ab.c@mailcom' }, '邮箱格式不正确'],
      [{ 'reg-email': 'c@mailcom' }, '邮箱格式不正确'],
      [{ 'reg-code': ' ' }, '请填写邮箱验证码'],
    ];
    await p.clearSent();
    for (const [change, toast] of cases) {
      for (const [id, value] of Object.entries({ ...good, ...change })) await page.fill('#' + id, value);
      await page.evaluate(() => document.getElementById('toast-stack').textContent = '');
      await page.click('#register-submit-btn');
      assert.deepEqual(await page.$$eval('.toast.error', (els) => els.map((e) => e.textContent)), [toast], JSON.stringify(change));
    }
    assert.deepEqual(await p.sent(), []);

    // Twenty characters are allowed (the fields stop there); the first dot at index 3 passes.
    const valid = { ...good, 'reg-password': 'p'.repeat(20), 'reg-password2': 'p'.repeat(20), 'reg-email': 'abc.d@x', 'reg-invite': ' aff9 ' };
    for (const [id, value] of Object.entries(valid)) await page.fill('#' + id, value);
    await page.press('#reg-invite', 'Enter');
    assert.deepEqual(await p.sent(), [{ action: 'register', baseUrl: FORM.baseUrl, username: 'carol', password: 'p'.repeat(20),
      email: 'abc.d@x', verificationCode: '123456', affCode: 'aff9' }]);
    assert.equal(await p.text('#register-submit-btn'), '注册中…');
    await p.push({ type: 'toast', error: true, message: '验证码错误' });
    assert.equal(await p.text('#register-submit-btn'), '确认注册');
    await page.click('#register-submit-btn');
    await p.push({ type: 'register-ok', username: 'carol', password: 'p'.repeat(20) });
    assert.ok(!(await page.isVisible('#register-backdrop')));
    assert.equal(await p.text('#register-submit-btn'), '确认注册');
    assert.equal(await page.inputValue('#username'), 'carol');
    assert.equal(await page.inputValue('#password'), 'p'.repeat(20));
    await p.push({ type: 'register-ok', username: 'dave' });
    assert.equal(await page.inputValue('#password'), 'p'.repeat(20), 'Claude-style register-ok keeps the password');
  }));

  test('verification code: empty e-mail, then a 59 s countdown whatever the answer', () => withPage('claude', { clock: true }, async (p) => {
    const { page } = p;
    await p.push(SETTINGS);
    await page.click('[data-action="open-register"]');
    await p.clearSent();
    await page.click('#send-code-btn');
    assert.deepEqual(await p.sent(), []);
    assert.equal(await p.text('.toast.error'), '请先填写邮箱');
    await page.fill('#reg-email', ' d@mail.com ');
    await page.click('#send-code-btn');
    assert.deepEqual(await p.sent(), [{ action: 'send-code', baseUrl: FORM.baseUrl, email: 'd@mail.com' }]);
    assert.equal(await p.text('#send-code-btn'), '发送中…');
    await p.push({ type: 'toast', error: true, message: '发送失败' });
    await page.clock.runFor(1000);
    assert.equal(await p.text('#send-code-btn'), '59s');
    await page.clock.runFor(58000);
    assert.equal(await p.text('#send-code-btn'), '1s');
    assert.ok(await page.isDisabled('#send-code-btn'));
    await page.clock.runFor(1000);
    assert.equal(await p.text('#send-code-btn'), '发送验证码');
    assert.ok(await page.isEnabled('#send-code-btn'));
    assert.equal((await p.sent()).length, 1);
  }));
});

const TOPUP_INFO = {
  amount_options: [5, 10, 50, '100', 0, -5, 'x'],
  min_topup: 10,
  pay_methods: [
    { type: 'alipay', name: '支付宝', min_topup: 0 },
    { type: 'STRIPE', name: 'Card' },
    { name: 'no type' },
    { type: 'wxpay', name: '', min_topup: 20 },
  ],
};

describe('top-up', () => {
  test('signed out: the login dialog instead', () => withPage('codex', {}, async (p) => {
    await p.clearSent();
    await p.page.click('[data-action="open-topup"]');
    assert.deepEqual(await p.sent(), []);
    assert.equal(await p.text('.toast.error'), '请先登录账户');
    assert.deepEqual(await p.page.$$eval('.backdrop.open', (els) => els.map((e) => e.id)), ['login-backdrop']);
  }));

  for (const module of MODULES) {
    test(`${module}: methods, minimum, calculation, submit and host answers`, () => withPage(module, { clock: true }, async (p) => {
      const { page } = p;
      await p.signIn();
      await p.clearSent();
      await page.click('[data-action="open-topup"]');
      assert.deepEqual(await p.sent(), [{ action: 'open-topup' }]);
      assert.equal(await p.text('#topup-loading'), '正在加载充值方式…');
      assert.ok(await page.isHidden('#topup-form'));
      assert.ok(await page.isDisabled('#topup-submit-btn'));

      await p.push({ type: 'topup-info', info: TOPUP_INFO });
      assert.ok(await page.isHidden('#topup-loading'));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'topup-amount', 'the amount takes the keys once shown');
      assert.deepEqual(await page.$$eval('.topup-preset', (els) => els.map((e) => [e.dataset.amount, e.textContent])),
        [['5', '5充值 5'], ['10', '10充值 10'], ['50', '50充值 50'], ['100', '100充值 100']]);
      assert.deepEqual(await page.$$eval('.topup-method', (els) => els.map((e) => [e.dataset.type, e.textContent, e.classList.contains('active')])),
        [['alipay', '支支付宝扫码付款', true], ['wxpay', '付wxpay最低 20', false]]);
      assert.equal(await page.inputValue('#topup-amount'), '10', 'the first preset not below the minimum');
      assert.equal(await page.getAttribute('#topup-amount', 'min'), '10');
      assert.ok(await page.$eval('.topup-preset[data-amount="10"]', (e) => e.classList.contains('active')));
      assert.equal(await p.text('#topup-payable'), '计算中…');
      await page.clock.runFor(180);
      assert.deepEqual(await lastSent(p), { action: 'calculate-topup', amount: 10, paymentMethod: 'alipay' });

      // Only the answer for the current amount and method is shown.
      await p.push({ type: 'topup-amount', amount: 20, paymentMethod: 'alipay', paymentAmount: '¥140.00' });
      assert.equal(await p.text('#topup-payable'), '计算中…');
      await p.push({ type: 'topup-amount', amount: 10, paymentMethod: 'alipay', paymentAmount: '¥70.00' });
      assert.equal(await p.text('#topup-payable'), '¥70.00');
      await p.push({ type: 'topup-error', stage: 'calculate', amount: 10, paymentMethod: 'wxpay' });
      assert.equal(await p.text('#topup-payable'), '¥70.00');
      await p.push({ type: 'topup-error', stage: 'calculate', amount: 10, paymentMethod: 'alipay' });
      assert.equal(await p.text('#topup-payable'), '--');

      // A burst of typing sends one calculation, 180 ms after the last key.
      await page.click('.topup-method[data-type="wxpay"]');
      assert.equal(await page.getAttribute('#topup-amount', 'min'), '20');
      await page.fill('#topup-amount', '');
      await p.clearSent();
      await page.locator('#topup-amount').pressSequentially('500');
      assert.equal(await page.$$eval('.topup-preset.active', (els) => els.length), 0);
      await page.clock.runFor(179);
      assert.deepEqual(await p.sent(), []);
      await page.clock.runFor(1);
      assert.deepEqual(await p.sent(), [{ action: 'calculate-topup', amount: 500, paymentMethod: 'wxpay' }]);

      // Below the method's minimum: no calculation, no order.
      await page.fill('#topup-amount', '15');
      assert.equal(await p.text('#topup-payable'), '--');
      assert.ok(await page.isDisabled('#topup-submit-btn'));
      await page.press('#topup-amount', 'Enter');
      assert.equal(await p.text('.toast.error'), '当前付款方式最低充值 20');
      await page.clock.runFor(500);
      assert.deepEqual(await p.sent(), [{ action: 'calculate-topup', amount: 500, paymentMethod: 'wxpay' }]);

      // An amount past what a number holds exactly ends the same way, with its own reason.
      await page.clock.runFor(2600);  // the earlier toast is gone
      await page.fill('#topup-amount', '12345678901234567890');
      assert.equal(await p.text('#topup-payable'), '--');
      assert.ok(await page.isDisabled('#topup-submit-btn'));
      await page.press('#topup-amount', 'Enter');
      assert.equal(await p.text('.toast.error'), '充值金额过大，请输入较小的金额。');
      await page.clock.runFor(500);
      assert.deepEqual(await p.sent(), [{ action: 'calculate-topup', amount: 500, paymentMethod: 'wxpay' }]);

      await page.click('.topup-preset[data-amount="50"]');
      await p.clearSent();
      await page.click('#topup-submit-btn');
      assert.deepEqual(await p.sent(), [{ action: 'create-topup-payment', amount: 50, paymentMethod: 'wxpay' }]);
      assert.equal(await p.text('#topup-submit-btn'), '正在创建订单…');
      await page.press('#topup-amount', 'Enter');
      assert.equal((await p.sent()).filter((m) => m.action === 'create-topup-payment').length, 1);
      await p.push({ type: 'topup-error', stage: 'payment', message: '下单失败' });
      assert.equal(await p.text('#topup-submit-btn'), '确认充值');
      assert.ok(await page.isEnabled('#topup-submit-btn'));
      assert.ok(await page.isVisible('#topup-backdrop'), 'a payment failure keeps the dialog open');
      await page.click('#topup-submit-btn');
      await p.push({ type: 'topup-payment-opened' });
      assert.ok(!(await page.isVisible('#topup-backdrop')));
      assert.equal(await p.text('#topup-submit-btn'), '确认充值');
    }));
  }

  test('no online method, and a load failure', () => withPage('zcode', {}, async (p) => {
    const { page } = p;
    await p.signIn();
    const cases = [
      [{ pay_methods: [{ type: 'Stripe', name: 'Card' }] }, '#topup-empty'],
      [{ pay_methods: [{ type: 'alipay' }], enable_online_topup: false }, '#topup-empty'],
      [{ pay_methods: [{ type: 'alipay' }] }, '#topup-form'],
      [{}, '#topup-empty'],
    ];
    for (const [info, shown] of cases) {
      await page.click('[data-action="open-topup"]');
      await p.push({ type: 'topup-info', info });
      const visible = await page.$$eval('#topup-loading, #topup-empty, #topup-form', (els) => els.filter((e) => !e.hidden).map((e) => '#' + e.id));
      assert.deepEqual(visible, [shown], JSON.stringify(info));
      assert.equal(await page.isDisabled('#topup-submit-btn'), shown === '#topup-empty');
      await page.keyboard.press('Escape');
    }
    assert.equal(await p.text('#topup-empty'), '当前暂无可用的在线充值方式');
    await page.click('[data-action="open-topup"]');
    await p.push({ type: 'topup-error', stage: 'load', message: '请先登录。' });
    assert.equal(await p.text('#topup-loading'), '请先登录。');
    await p.push({ type: 'topup-error', stage: 'load' });
    assert.equal(await p.text('#topup-loading'), '充值方式加载失败');
    assert.ok(await page.isHidden('#topup-form'));
  }));
});

describe('busy gating and the launch button', () => {
  for (const module of ['codex', 'zcode']) {
    test(`${module}: launcher actions wait for the launcher`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      await p.push(SETTINGS);
      await p.clearSent();
      await page.click('#step-import-api');
      assert.deepEqual(await p.actions(), ['import-api']);
      assert.ok(await page.isDisabled('#step-import-api'), 'a launcher action disables the launcher controls');
      assert.ok(await page.isDisabled('#launch-button'));
      if (module === 'codex') assert.equal(await p.text('#codex-pill'), '正在处理…');
      await page.evaluate(() => send('import-api', collectForm()));
      assert.deepEqual(await p.actions(), ['import-api'], 'refused while busy');
      await page.click('[data-action="open-site"]');
      assert.deepEqual(await p.actions(), ['import-api', 'open-site'], 'other actions go out at once');
      await p.push({ type: 'launcher-operation', busy: true }, { type: 'launcher-operation', busy: true },
        { type: 'launcher-operation', busy: false }, { type: 'launcher-operation', busy: false });
      assert.ok(await page.isEnabled('#step-import-api'));
      assert.ok(await page.isEnabled('#launch-button'));
      await page.click('#step-import-api');
      assert.deepEqual(await p.actions(), ['import-api', 'open-site', 'import-api']);
    }));
  }

  for (const module of MODULES) {
    test(`${module}: launch button states`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      const [start, restart] = LAUNCH[module];
      const label = { codex: 'Codex', zcode: 'ZCode', claude: 'Claude' }[module];
      const look = () => page.$eval('#launch-button', (b) => [[...b.classList].sort().join(' '), b.disabled, b.title,
        document.getElementById('runtime-text').textContent]);
      assert.deepEqual(await look(), ['launch-button', false, `启动 ${label}`, '已就绪']);
      await p.clearSent();
      await page.click('#launch-button');
      await page.$eval('#launch-button', (b) => b.click());
      assert.deepEqual(await p.sent(), [{ action: start }], 'a second click while pending sends nothing');
      assert.deepEqual(await look(), ['is-pending launch-button', true, `正在启动 ${label}`, '启动中']);
      // The host brackets the start with launcher-operation; a state report while busy ends nothing.
      await p.push({ type: 'launcher-operation', busy: true }, { type: 'runtime-state', running: true, completed: true });
      assert.deepEqual(await look(), ['is-pending is-running launch-button', true, `正在启动 ${label}`, '启动中']);
      await p.push({ type: 'launcher-operation', busy: false });
      assert.deepEqual(await look(), ['is-running launch-button', false, `重启 ${label}`, '运行中']);

      await page.click('#launch-button');
      assert.deepEqual(await p.sent(), [{ action: start }, { action: restart }]);
      assert.deepEqual(await look(), ['is-pending is-running launch-button', true, `正在重启 ${label}`, '重启中']);
      await p.push({ type: 'status', text: `${label} 已重启` });
      assert.deepEqual((await look()).slice(2), [`重启 ${label}`, '运行中']);
      await p.push({ type: 'launcher-operation', busy: false }, { type: 'runtime-state', running: false });

      // Not busy: a start ends when the app is seen running; an error toast ends it too.
      await page.click('#launch-button');
      await p.push({ type: 'runtime-state', running: false, completed: false });
      assert.equal((await look())[3], '启动中');
      await p.push({ type: 'runtime-state', running: true, completed: false });
      assert.deepEqual((await look()).slice(2), [`重启 ${label}`, '运行中']);
      await p.push({ type: 'launcher-operation', busy: false }, { type: 'runtime-state', running: false });
      await page.click('#launch-button');
      await p.push({ type: 'toast', error: true, message: '启动失败' });
      assert.deepEqual((await look()).slice(2), [`启动 ${label}`, '已就绪']);
      assert.deepEqual(await p.actions(), [start, restart, start, start]);
    }));
  }
});

describe('look', () => {
  // ZCode's page leaves room for native window buttons and hides its own; in a window without
  // native buttons (the bridge marks the document so) every page shows its own.
  for (const module of MODULES) {
    test(`${module}: window buttons follow whether the window has native ones`, () => withPage(module, {}, async (p) => {
      const { page } = p;
      const look = () => page.evaluate(() => ({
        shown: [...document.querySelectorAll('[data-window]')].filter((e) => getComputedStyle(e).display !== 'none')
          .map((e) => e.dataset.window),
        pad: getComputedStyle(document.querySelector('.titlebar')).paddingLeft,
      }));
      const own = await look();
      assert.deepEqual(own.shown, module === 'zcode' ? [] : ['minimize', 'close']);
      await page.evaluate(() => document.documentElement.setAttribute('data-window-buttons', 'page'));
      assert.deepEqual(await look(), { shown: ['minimize', 'close'], pad: '16px' });
    }));
  }

  test('a long user name is fitted into its pill', () => withPage('claude', { viewport: { width: 360, height: 520 } }, async (p) => {
    const { page } = p;
    const measure = () => page.$eval('#user-value', (e) => ({
      size: parseFloat(getComputedStyle(e).fontSize), fits: e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1,
    }));
    await p.signIn('bob');
    await page.waitForTimeout(100);
    assert.deepEqual(await measure(), { size: 16, fits: true });
    await p.signIn('averyveryverylongusername_0123456789');
    await page.waitForTimeout(100);
    const long = await measure();
    assert.ok(long.fits && long.size < 16 && long.size >= 1, JSON.stringify(long));
    await p.signIn('x'.repeat(90));
    await page.waitForTimeout(100);
    const huge = await measure();
    assert.ok(huge.fits && huge.size < long.size, JSON.stringify(huge));
    // The window's width decides the name's room: it is fitted again on every resize.
    await page.setViewportSize({ width: 760, height: 520 });
    await page.waitForTimeout(100);
    const wide = await measure();
    assert.ok(wide.fits && wide.size > huge.size, JSON.stringify({ huge, wide }));
    await page.setViewportSize({ width: 460, height: 520 });
    await page.waitForTimeout(100);
    const narrower = await measure();
    assert.ok(narrower.fits && narrower.size < wide.size, JSON.stringify({ wide, narrower }));
  }));

  test('screenshots at 460x640 and 360x520: nothing spills sideways', async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const module of MODULES) {
      for (const viewport of [{ width: 460, height: 640 }, { width: 360, height: 520 }]) {
        await withPage(module, { viewport }, async (p) => {
          const { page } = p;
          // A dark desktop behind the transparent window, as on screen.
          await page.addStyleTag({ content: 'html { background: #2b3040 linear-gradient(135deg, #41485e, #1c2030); }' });
          await p.push({ type: 'assets', appLogo: 'app-logo.png', supportQr: 'support-qr.png' }, SETTINGS);
          await p.signIn('alice');
          await p.push({ type: 'runtime-state', running: true, completed: true });
          await page.waitForTimeout(150);
          const size = `${viewport.width}x${viewport.height}`;
          await page.screenshot({ path: `${SHOTS}/${module}-${size}.png` });
          const spill = await page.evaluate(() => Array.from(document.querySelectorAll('.app *'))
            .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > window.innerWidth + 0.5 &&
              !e.closest('.software-menu'))
            .map((e) => e.id || e.className));
          assert.deepEqual(spill, [], `${module} ${size}`);
          // A dialog stays inside the window's shape: below the 36px step of its top edge.
          const inside = async (kind) => {
            const modal = await page.$eval(`#${kind}-backdrop .modal`, (e) => e.getBoundingClientRect().toJSON());
            assert.ok(modal.top >= 36 && modal.bottom <= viewport.height && modal.left >= 0 &&
              modal.right <= viewport.width, `${module} ${size} ${kind}: ${JSON.stringify(modal)}`);
          };
          await page.click('[data-action="open-topup"]');
          await p.push({ type: 'topup-info', info: TOPUP_INFO });
          await page.screenshot({ path: `${SHOTS}/${module}-${size}-topup.png` });
          await inside('topup');
          await page.keyboard.press('Escape');
          await page.click('[data-action="open-register"]');
          await page.screenshot({ path: `${SHOTS}/${module}-${size}-register.png` });
          await inside('register');
        });
      }
    }
  });
});

describe('payment page', () => {
  const cases = [
    ['codex', 'https://pay.test/submit', true, 'Brisant 安全支付'],
    ['zcode', 'HTTP://pay.test/submit', true, 'Tamblin 安全支付'],
    ['claude', 'https://pay.test/submit', true, 'Ostrel 安全支付'],
    ['claude', 'http://pay.test/submit', false, 'Ostrel 安全支付'],
    ['codex', 'javascript:alert(1)', false, 'Brisant 安全支付'],
    ['codex', undefined, false, 'Brisant 安全支付'],
  ];
  for (const [module, url, posts, title] of cases) {
    test(`${module}: ${url}`, async () => {
      const page = await suite.context().newPage();
      try {
        const posted = [];
        await page.route('http*://pay.test/**', (route) => {
          posted.push([route.request().method(), route.request().url(), route.request().postData()]);
          return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>paid</title>' });
        });
        await page.addInitScript((u) => {
          if (u !== null) window.__MORVEL_PAYMENT__ = { url: u, fields: { pid: '1001', money: 50, note: null, 'a b': '中文&=' } };
        }, url === undefined ? null : url);
        await page.goto(`${ORIGIN}/${module}/payment.html`);
        if (posts) {
          await page.waitForURL(/pay\.test/i);
          assert.deepEqual(posted, [['POST', url.replace(/^HTTP/, 'http'), 'pid=1001&money=50&note=&a+b=%E4%B8%AD%E6%96%87%26%3D']]);
        } else {
          assert.equal(await page.title(), title);
          assert.equal(await page.textContent('#payment-card'), '付款页面地址无效。');
          assert.deepEqual(posted, []);
        }
      } finally {
        await page.close();
      }
    });
  }
});
