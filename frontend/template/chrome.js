'use strict';
// Window chrome, the same in every module page: the window outline, the user name fitting,
// the module switcher, the glass dialogs and the launch button.
(function windowChrome() {
  const byId = (id) => document.getElementById(id);

  // ---- window shape -------------------------------------------------------------------------
  const RADIUS = 26;
  const STEP = 36;

  function num(value) {
    return String(Math.round(value * 100) / 100);
  }

  // The outline: a top edge that steps down by 36 after the tab, and four rounded corners.
  function windowShapePath(w, h) {
    const r = RADIUS;
    const q = r * 0.55228475;
    const tab = Math.min(Math.max(0.42 * w, 182), w - 104);
    const p = (x, y) => num(x) + ',' + num(y);
    return [
      'M' + p(r, 0),
      'L' + p(tab, 0),
      'C' + p(tab + 14, 0) + ' ' + p(tab + 25, 8) + ' ' + p(tab + 30, 18),
      'C' + p(tab + 35, 28) + ' ' + p(tab + 46, STEP) + ' ' + p(tab + 60, STEP),
      'L' + p(w - r, STEP),
      'C' + p(w - r + q, STEP) + ' ' + p(w, STEP + r - q) + ' ' + p(w, STEP + r),
      'L' + p(w, h - r),
      'C' + p(w, h - r + q) + ' ' + p(w - r + q, h) + ' ' + p(w - r, h),
      'L' + p(r, h),
      'C' + p(r - q, h) + ' ' + p(0, h - r + q) + ' ' + p(0, h - r),
      'L' + p(0, r),
      'C' + p(0, r - q) + ' ' + p(r - q, 0) + ' ' + p(r, 0),
      'Z',
    ].join(' ');
  }

  function applyWindowShape() {
    const w = window.innerWidth;
    const h = window.innerHeight;
    const d = windowShapePath(w, h);
    const outline = byId('window-outline');
    outline.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
    outline.querySelector('path').setAttribute('d', d);
    const clip = 'path("' + d + '")';
    for (const el of document.querySelectorAll('.app, .backdrop')) el.style.clipPath = clip;
  }

  window.addEventListener('resize', applyWindowShape);
  applyWindowShape();

  // ---- user name fitting --------------------------------------------------------------------
  const userValue = byId('user-value');
  let fitFrame = 0;

  function fitUserName() {
    const el = userValue;
    el.style.fontSize = '';
    el.style.whiteSpace = 'nowrap';
    const style = getComputedStyle(el);
    const maximum = parseFloat(style.fontSize) || 14;
    const available = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const natural = el.scrollWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (available <= 0 || natural <= 0) return;
    const single = Math.min(maximum, maximum * available / natural);
    if (single >= 13) {
      el.style.fontSize = Math.floor(single * 10) / 10 + 'px';
      return;
    }
    el.style.whiteSpace = 'normal';
    const fits = (size) => {
      el.style.fontSize = size + 'px';
      const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || size * 1.25;
      const range = document.createRange();
      range.selectNodeContents(el);
      const rects = Array.from(range.getClientRects());
      const lines = new Set(rects.map((rect) => Math.round(rect.top)));
      const widest = rects.reduce((most, rect) => Math.max(most, rect.width), 0);
      return lines.size <= 2 && el.scrollHeight <= el.clientHeight + 0.5 &&
        el.scrollHeight <= lineHeight * 2 + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + 0.5 &&
        widest <= available + 0.5;
    };
    let low = 1;
    let high = maximum;
    let good = 1;
    for (let i = 0; i < 9; i += 1) {
      const mid = (low + high) / 2;
      if (fits(mid)) {
        good = mid;
        low = mid;
      } else {
        high = mid;
      }
    }
    el.style.fontSize = Math.floor(good * 10) / 10 + 'px';
  }

  function scheduleFit() {
    cancelAnimationFrame(fitFrame);
    fitFrame = requestAnimationFrame(fitUserName);
  }

  // A new name is fitted at once (the observer runs before the next frame), so no frame ever
  // shows it at the previous name's size; size changes are fitted on the next frame.
  new MutationObserver(() => {
    cancelAnimationFrame(fitFrame);
    fitUserName();
  }).observe(userValue, { childList: true, characterData: true, subtree: true });
  if (window.ResizeObserver) {
    const observer = new ResizeObserver(scheduleFit);
    // The cell that holds the name: the account row itself draws no box of its own.
    const row = userValue.closest('.account-user');
    if (row) observer.observe(row);
    observer.observe(byId('balance-value'));
  }
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(scheduleFit);
  scheduleFit();

  // ---- module switcher ----------------------------------------------------------------------
  const switcher = byId('software-switch');
  const trigger = byId('software-trigger');
  const menu = byId('software-menu');
  const current = document.body.dataset.profile;
  const options = () => Array.from(menu.querySelectorAll('[data-software]'));
  let closeTimer = 0;

  function setSwitcherOpen(open) {
    clearTimeout(closeTimer);
    switcher.classList.toggle('open', open);
    menu.classList.toggle('open', open);
    trigger.setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  function openSwitcherWithFocus() {
    setSwitcherOpen(true);
    const target = options().find((option) => option.dataset.software === current) || options()[0];
    if (target) target.focus();
  }

  switcher.addEventListener('mouseenter', () => setSwitcherOpen(true));
  switcher.addEventListener('mouseleave', () => {
    clearTimeout(closeTimer);
    closeTimer = setTimeout(() => setSwitcherOpen(false), 140);
  });
  switcher.addEventListener('focusout', (event) => {
    if (!switcher.contains(event.relatedTarget)) setSwitcherOpen(false);
  });
  document.addEventListener('mousedown', (event) => {
    if (!switcher.contains(event.target)) setSwitcherOpen(false);
  });
  trigger.addEventListener('click', openSwitcherWithFocus);
  trigger.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      openSwitcherWithFocus();
    }
  });
  menu.addEventListener('keydown', (event) => {
    const list = options();
    const index = list.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      list[(index + step + list.length) % list.length].focus();
    }
  });
  for (const option of options()) {
    option.addEventListener('click', () => {
      setSwitcherOpen(false);
      const software = option.dataset.software;
      if (software !== current) send('switch-software', { software });
      trigger.focus();
    });
  }

  // ---- glass dialogs ------------------------------------------------------------------------
  let glassReturnFocus = null;

  function openGlass(name) {
    const backdrop = byId(name + '-backdrop');
    if (!backdrop) return;
    if (!document.querySelector('.backdrop.glass.open')) glassReturnFocus = document.activeElement;
    backdrop.classList.add('open');
    const first = focusables(backdrop)[0];
    if (first) first.focus();
  }

  function closeGlassDialogs() {
    const open = document.querySelectorAll('.backdrop.glass.open');
    for (const backdrop of open) backdrop.classList.remove('open');
    if (open.length && glassReturnFocus && typeof glassReturnFocus.focus === 'function') glassReturnFocus.focus();
    glassReturnFocus = null;
  }

  function focusables(root) {
    return Array.from(root.querySelectorAll('button, [href], input, select, textarea, [tabindex]'))
      .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
  }

  byId('app-version').addEventListener('click', (event) => {
    event.stopImmediatePropagation();
    event.preventDefault();
    openGlass('about');
  }, true);
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const opener = target.closest('[data-open-glass]');
    if (opener) openGlass(opener.dataset.openGlass);
    else if (target.closest('[data-close-glass]')) closeGlassDialogs();
  });
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (target instanceof Element && target.classList.contains('backdrop') && target.classList.contains('glass')) {
      closeGlassDialogs();
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      const switcherOpen = switcher.classList.contains('open');
      setSwitcherOpen(false);
      if (switcherOpen && switcher.contains(document.activeElement)) trigger.focus();
      closeGlassDialogs();
      return;
    }
    if (event.key !== 'Tab') return;
    const dialog = document.querySelector('.backdrop.open');
    if (!dialog) return;
    const list = focusables(dialog);
    if (!list.length) return;
    const index = list.indexOf(document.activeElement);
    event.preventDefault();
    const next = event.shiftKey ? (index <= 0 ? list.length - 1 : index - 1) : (index + 1) % list.length;
    list[next].focus();
  });

  // ---- launch button ------------------------------------------------------------------------
  const launch = byId('launch-button');
  const runtimeText = byId('runtime-text');
  const launchAction = MODULE.launchAction;
  const restartAction = MODULE.restartAction;
  const label = MODULE.launchLabel;
  const state = { running: false, pending: false, pendingAction: 'start', busy: false };

  window.drawLaunchButton = function drawLaunchButton() {
    launch.classList.toggle('is-running', state.running);
    launch.classList.toggle('is-pending', state.pending);
    const gate = typeof launcherGateClosed === 'function' &&
      launcherGateClosed(state.running ? restartAction : launchAction);
    launch.disabled = state.pending || state.busy || gate;
    const restart = state.pending ? state.pendingAction === 'restart' : state.running;
    const title = state.pending ? (restart ? '正在重启 ' : '正在启动 ') + label : (restart ? '重启 ' : '启动 ') + label;
    // The host reports the runtime state every 2 s: only a real change may touch the page, or
    // every report would lay out and repaint the window.
    if (launch.title !== title) launch.title = title;
    if (launch.getAttribute('aria-label') !== title) launch.setAttribute('aria-label', title);
    const runtime = state.pending ? (restart ? '重启中' : '启动中') : (state.running ? '运行中' : '已就绪');
    if (runtimeText.textContent !== runtime) runtimeText.textContent = runtime;
    byId('runtime-status').classList.toggle('is-running', state.running && !state.pending);
  };

  function endPending() {
    state.pending = false;
    window.drawLaunchButton();
  }

  launch.addEventListener('click', (event) => {
    event.stopImmediatePropagation();
    event.preventDefault();
    if (state.pending || state.busy || launch.disabled) return;
    state.pendingAction = state.running ? 'restart' : 'start';
    state.pending = true;
    window.drawLaunchButton();
    send(state.pendingAction === 'restart' ? restartAction : launchAction);
  }, true);

  function onChromeMessage(msg) {
    if (typeof msg === 'string') {
      try { msg = JSON.parse(msg); } catch (_) { return; }
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'runtime-state':
        if (!state.busy && ((state.pending && state.pendingAction === 'start' && msg.running === true) ||
            msg.completed === true)) {
          state.pending = false;
        }
        state.running = msg.running === true;
        window.drawLaunchButton();
        break;
      case 'launcher-operation':
        state.busy = msg.busy === true;
        if (!state.busy) state.pending = false;
        window.drawLaunchButton();
        break;
      case 'status':
        if (/失败|错误|已启动|已重启/.test(String(msg.text == null ? '' : msg.text))) endPending();
        break;
      case 'toast':
        if (msg.error === true) endPending();
        break;
      case 'settings':
        byId('app-version').textContent = '1.0.2';
        break;
      case 'balance': {
        if (!msg.refreshedAt) break;
        const text = String(msg.refreshedAt);
        const time = text.match(/(\d{1,2}:\d{2})(?::\d{2})?$/);
        byId('status-meta').textContent = '更新于 ' + (time ? time[1] : text);
        break;
      }
      default:
        break;
    }
  }

  const bridge = window.chrome && window.chrome.webview;
  if (bridge && typeof bridge.addEventListener === 'function') {
    bridge.addEventListener('message', (event) => onChromeMessage(event && event.data));
  }
  window.drawLaunchButton();
})();
