(check, user, balance) => {
  // After the page's process was replaced: the reloaded page shows the signed-in account again.
  const text = (id) => {
    const el = document.getElementById(id);
    return el ? el.textContent : '';
  };
  if (text('user-value') === user && text('login-toggle-btn') === '退出' && text('balance-value') === balance) {
    window.chrome.webview.postMessage({ action: 'smoke-account-state', check, ok: true });
  }
}
