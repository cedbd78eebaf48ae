// The composer balance script in a stand-in composer: it must take over from an older version,
// sit inline after the access control, follow the theme and the pushed balance, open the top-up
// on a click without submitting the prompt, survive re-renders and narrow widths, and leave
// nothing behind when disposed. Reports the checks passed as "smoke-composer-state".
(async () => {
  const fixture = window.__MORVEL_COMPOSER_FIXTURE__;
  const script = window.__MORVEL_COMPOSER_SCRIPT__;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // The 100 ms pause after a change; a state that needs the next painted frame is given up to
  // a second more, so that one slow frame on a busy machine does not fail the check.
  const settled = async (test) => {
    const holds = () => { try { return test() === true; } catch (e) { return false; } };
    await pause(100);
    for (let waited = 0; !holds() && waited < 1000; waited += 50) await pause(50);
    return holds();
  };
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position:fixed;left:0;top:0;width:440px;height:220px;border:0;z-index:2147483646';
  let checks = 0;
  let failure = null;
  // One numbered check: every condition must hold, each failing with its own message.
  const check = async (conditions) => {
    for (const [message, test] of conditions) {
      let passed = false;
      try { passed = (await test()) === true; } catch (e) { passed = false; }
      if (!passed) throw new Error(message);
    }
    checks += 1;
  };
  try {
    await new Promise((resolve) => {
      frame.addEventListener('load', resolve, { once: true });
      frame.srcdoc = fixture;
      document.body.appendChild(frame);
    });
    const w = frame.contentWindow;
    const d = frame.contentDocument;
    const delays = [];
    const setIntervalOfPage = w.setInterval;
    w.setInterval = function (handler, delay, ...rest) {
      delays.push(Number(delay));
      return setIntervalOfPage.call(w, handler, delay, ...rest);
    };
    d.querySelector('.access').firstChild.textContent = '';
    w.__codexLauncherComposerBalance = {
      version: 1,
      refresh() { throw new Error('old component retained'); },
      dispose() { w.oldBalanceDisposed = true; },
    };
    w.eval(script);
    await pause(100);

    const badge = () => d.getElementById('codex-launcher-composer-balance');
    const color = (selector) => w.getComputedStyle(badge().querySelector(selector)).color;
    const prefix = () => color('.cl-balance-prefix');
    const amount = () => color('.cl-balance-value');

    await check([['balance polls every two seconds', () => delays.includes(2000)]]);
    await check([['balance poller upgrades existing injection', () => w.__codexLauncherComposerBalance.version === 4]]);
    await check([['balance precision', () => badge().textContent === '$: 186.9526']]);
    await check([['replace previous balance component', () => w.oldBalanceDisposed === true]]);
    await check([['inside composer', () => badge().closest('.composer') !== null]]);
    await check([['inline layout', () => w.getComputedStyle(badge()).position === 'static']]);
    await check([['default no background', () => w.getComputedStyle(badge()).backgroundColor === 'rgba(0, 0, 0, 0)']]);
    await check([['white prefix', () => prefix() === 'rgb(255, 255, 255)']]);
    await check([['white amount opacity', () => amount() === 'rgba(255, 255, 255, 0.6)']]);
    await check([['native corners', () =>
      w.getComputedStyle(badge()).borderRadius === w.getComputedStyle(d.querySelector('.access')).borderRadius]]);
    await check([
      ['no prompt submission', async () => {
        badge().click();
        await pause(100);
        return w.submissions === 0;
      }],
      ['click opens launcher recharge', () => w.calls.filter((path) => path === '/launcher/topup').length === 1],
    ]);
    await check([
      ['signout amount', () => {
        w.__codexLauncherRenderBalance({ loggedIn: false });
        return badge().textContent === '$: --';
      }],
      ['signout cache', () => w.__codexLauncherLastBalance === ''],
    ]);
    await check([['pushed shared balance renders immediately', () => {
      w.__codexLauncherRenderBalance({ loggedIn: true, balanceText: '$179.99' });
      return badge().textContent === '$: 179.99';
    }]]);
    await check([['remount', async () => {
      w.renderComposer('Full access', true);
      d.querySelector('.access').firstChild.textContent = '';
      return settled(() => badge() !== null);
    }]]);
    await check([['single mount', () => {
      w.eval(script);
      return d.querySelectorAll('#codex-launcher-composer-balance').length === 1;
    }]]);
    await check([
      ['black prefix', async () => {
        d.body.classList.add('light');
        return settled(() => prefix() === 'rgb(0, 0, 0)');
      }],
      ['black amount opacity', () => amount() === 'rgba(0, 0, 0, 0.6)'],
    ]);
    const retired = ['codex-launcher-balance-overlay', 'codex-launcher-context-bar', 'codex-launcher-context-bar-v2'];
    await check([['old UI removed', async () => {
      for (const id of retired) {
        const el = d.createElement('div');
        el.id = id;
        d.body.appendChild(el);
      }
      return settled(() => retired.every((id) => d.getElementById(id) === null));
    }]]);
    await check([['no context or payment requests', () =>
      w.calls.every((path) => path === '/balance/get' || path === '/launcher/topup')]]);
    await check([
      ['narrow overflow', async () => {
        frame.style.width = '360px';
        return settled(() => d.documentElement.scrollWidth <= d.documentElement.clientWidth);
      }],
      ['model overlap', () =>
        badge().getBoundingClientRect().right <= d.querySelector('.model').getBoundingClientRect().left + 1],
    ]);
    await check([['no composer no badge', async () => {
      d.getElementById('app').textContent = '';
      return settled(() => badge() === null);
    }]]);
    await check([['dispose', () => {
      w.__codexLauncherComposerBalance.dispose();
      return d.getElementById('codex-launcher-composer-balance-style') === null;
    }]]);
  } catch (e) {
    failure = String(e);
  } finally {
    frame.remove();
  }
  const payload = { action: 'smoke-composer-state', passed: failure === null, checks };
  if (failure !== null) payload.error = failure;
  window.chrome.webview.postMessage(payload);
})();
