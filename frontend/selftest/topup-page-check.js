(target, check) => {
  // Reports once the Codex page shows the wanted dialog ("topup" or "login").
  const dialog = document.getElementById(target + '-backdrop');
  if (location.pathname.includes('/codex/') && dialog && dialog.classList.contains('open')) {
    window.chrome.webview.postMessage({ action: 'smoke-account-state', check, ok: true });
  }
}
