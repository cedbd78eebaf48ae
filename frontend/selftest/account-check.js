(user, check) => {
  // The account card as one shared account should show it: signed in as `user` with the test
  // balance, or signed out when `user` is null.
  const text = (id) => {
    const el = document.getElementById(id);
    return el ? el.textContent : '';
  };
  const button = text('login-toggle-btn');
  const ok = user === null
    ? button === '登录'
    : text('user-value').includes(user) && button === '退出' && text('balance-value').startsWith('$18');
  window.chrome.webview.postMessage({ action: 'smoke-account-state', check, ok });
}
