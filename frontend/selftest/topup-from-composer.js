// Clicks the composer balance button in a stand-in composer whose host request hands
// "/launcher/topup" to the program as "smoke-open-topup", as the assistant's page would.
(() => {
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position:fixed;left:0;top:0;width:440px;height:220px;border:0;z-index:2147483646';
  frame.addEventListener('load', () => {
    const w = frame.contentWindow;
    const d = frame.contentDocument;
    d.querySelector('.access').firstChild.textContent = '';
    w.__codexLauncherRequest = (path) => {
      if (path === '/launcher/topup') window.chrome.webview.postMessage({ action: 'smoke-open-topup' });
      return Promise.resolve({ ok: true, data: { loggedIn: true, balanceText: '$18.0000' } });
    };
    w.eval(window.__MORVEL_COMPOSER_SCRIPT__);
    d.getElementById('codex-launcher-composer-balance').click();
    setTimeout(() => frame.remove(), 300);
  }, { once: true });
  frame.srcdoc = window.__MORVEL_COMPOSER_FIXTURE__;
  document.body.appendChild(frame);
})();
