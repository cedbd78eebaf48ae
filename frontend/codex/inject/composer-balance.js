// Balance button in the message composer: shows the shared account's balance next to the
// access-mode control and opens the top-up dialog of the launcher window when clicked.
// Runs any number of times per document: a controller of the same version only refreshes.
(function () {
  'use strict';
  var w = window;
  var d = document;
  var VERSION = 4;
  var BUTTON_ID = 'codex-launcher-composer-balance';
  var STYLE_ID = 'codex-launcher-composer-balance-style';

  var existing = w.__codexLauncherComposerBalance;
  if (existing && existing.version === VERSION) {
    try { existing.refresh(); existing.requestBalance(); } catch (e) { /* keep the page working */ }
    return;
  }
  if (existing && typeof existing.dispose === 'function') {
    try { existing.dispose(); } catch (e) { /* an older controller may be half gone */ }
  }

  // Older page tools kept timers and overlays of their own; make them inert.
  try {
    var oldContext = w.__codexLauncherContextController;
    if (oldContext && typeof oldContext.dispose === 'function') {
      try { oldContext.dispose(); } catch (e) { /* ignore */ }
      w.__codexLauncherContextController = null;
    }
    if (w.__codexLauncherContextState && typeof w.__codexLauncherContextState === 'object') {
      Object.defineProperty(w.__codexLauncherContextState, 'requestPending', {
        configurable: true,
        get: function () { return true; },
        set: function () {}
      });
    }
    w.__codexLauncherRenderContext = function () {};
    w.__codexLauncherApplyRealtimeContext = function () {};
    if (w.__codexLauncherBalanceRefreshTimer) clearInterval(w.__codexLauncherBalanceRefreshTimer);
    w.__codexLauncherBalanceRefreshTimer = null;
  } catch (e) { /* ignore */ }

  var RETIRED_IDS = [
    'codex-launcher-balance-overlay', 'codex-launcher-balance-style', 'codex-launcher-context-bar',
    'codex-launcher-context-bar-v2', 'codex-launcher-context-bar-style', 'codex-launcher-context-bar-style-v2',
    'codex-launcher-context-retired', 'codex-launcher-usage-float', 'codex-launcher-usage-badge-style',
    'codex-launcher-usage-core-style'
  ];
  var ACCESS_SELECTOR = '[data-composer-navigation-target="permissions"], ' +
    '[data-composer-navigation-target="permission-mode"], [data-composer-navigation-target="access-mode"]';
  var ACCESS_TEXT = /^(完全访问|完整访问|默认权限|默认访问|自定义权限|只读|仅限读取|Full access|Default permissions|Custom permissions|Read.only)(\s|$)/i;
  var CSS = [
    '#' + BUTTON_ID + '{--cl-balance-rgb:255,255,255;display:inline-flex;align-items:center;flex:0 0 auto;',
    'box-sizing:border-box;min-width:40px;max-width:160px;height:28px;margin-left:4px;padding:0 8px;',
    'border:1px solid transparent;background:transparent;color:rgb(var(--cl-balance-rgb));font:inherit;',
    'white-space:nowrap;overflow:hidden;cursor:pointer;-webkit-app-region:no-drag;app-region:no-drag;}',
    '#' + BUTTON_ID + ':hover,#' + BUTTON_ID + ':focus-visible{background:rgba(127,127,127,.16);}',
    '#' + BUTTON_ID + ':focus{outline:none;}',
    '#' + BUTTON_ID + ':focus-visible{outline:2px solid currentColor;outline-offset:1px;}',
    '#' + BUTTON_ID + ' .cl-balance-prefix{flex:0 0 auto;color:rgb(var(--cl-balance-rgb));}',
    '#' + BUTTON_ID + ' .cl-balance-value{min-width:0;overflow:hidden;text-overflow:ellipsis;',
    'color:rgba(var(--cl-balance-rgb),.6);}'
  ].join('');

  var disposed = false;
  var generation = 0;
  var state = w.__codexLauncherBalanceState && typeof w.__codexLauncherBalanceState === 'object'
    ? { loggedIn: !!w.__codexLauncherBalanceState.loggedIn,
        balanceText: textOf(w.__codexLauncherBalanceState.balanceText) }
    : { loggedIn: false, balanceText: '' };
  var balancePending = false;
  var topupPending = false;
  var frame = 0;
  var interval = 0;
  var watched = [null, null];
  var canvas = null;
  var canvasContext = null;
  var darkQuery = w.matchMedia ? w.matchMedia('(prefers-color-scheme: dark)') : null;

  var button = d.createElement('button');
  button.type = 'button';
  button.id = BUTTON_ID;
  var prefix = d.createElement('span');
  prefix.className = 'cl-balance-prefix';
  prefix.textContent = '$:';
  var value = d.createElement('span');
  value.className = 'cl-balance-value';
  button.appendChild(prefix);
  button.appendChild(value);
  button.addEventListener('click', function (event) {
    event.preventDefault();
    event.stopPropagation();
    openTopup();
  });
  button.addEventListener('pointerdown', function (event) { event.stopPropagation(); });

  var style = d.createElement('style');
  style.id = STYLE_ID;
  style.textContent = CSS;

  function textOf(v) { return typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)); }

  function setAttr(el, name, v) { if (el.getAttribute(name) !== v) el.setAttribute(name, v); }
  function setStyle(el, name, v) { if (el.style.getPropertyValue(name) !== v) el.style.setProperty(name, v); }

  function visible(el) {
    if (!el || !el.isConnected) return false;
    var rect = el.getBoundingClientRect();
    if (rect.width <= 8 || rect.height <= 8) return false;
    var cs = w.getComputedStyle(el);
    return cs.display !== 'none' && cs.visibility !== 'hidden' && parseFloat(cs.opacity) > 0;
  }

  function isAccessControl(el) {
    if (el.matches(ACCESS_SELECTOR)) return true;
    var text = (el.textContent || '').trim();
    var label = (el.getAttribute('aria-label') || '').trim();
    return ACCESS_TEXT.test(text) || ACCESS_TEXT.test(label);
  }

  function otherButtons(container, control) {
    var found = container.querySelectorAll('button, [role="button"]');
    for (var i = 0; i < found.length; i++) {
      var b = found[i];
      if (b === button || button.contains(b)) continue;
      if (b === control || control.contains(b)) continue;
      return true;
    }
    return false;
  }

  function findAnchor() {
    var editors = Array.prototype.slice.call(
      d.querySelectorAll('textarea, [contenteditable="true"], [role="textbox"]'))
      .filter(function (el) {
        return visible(el) && !el.closest('[role="dialog"], [role="alertdialog"], dialog, nav, aside');
      })
      .map(function (el) { return { el: el, rect: el.getBoundingClientRect() }; });
    editors.sort(function (a, b) { return b.rect.bottom - a.rect.bottom; });
    for (var i = 0; i < editors.length; i++) {
      var editor = editors[i];
      var ancestor = editor.el.parentElement;
      for (var depth = 0; depth < 10 && ancestor && ancestor !== d.body; depth++) {
        var candidates = ancestor.querySelectorAll('button, [role="button"]');
        for (var j = 0; j < candidates.length; j++) {
          var c = candidates[j];
          if (c === button || button.contains(c) || !visible(c)) continue;
          var top = c.getBoundingClientRect().top;
          if (top < editor.rect.top - 8 || top > editor.rect.bottom + 100) continue;
          if (!isAccessControl(c)) continue;
          var anchor = c;
          var size = c.getBoundingClientRect();
          for (var up = 0; up < 4; up++) {
            var parent = anchor.parentElement;
            if (!parent || parent === ancestor || parent === d.body) break;
            if (otherButtons(parent, c)) break;
            var pr = parent.getBoundingClientRect();
            if (pr.height > size.height + 8 || pr.width > size.width + 24) break;
            anchor = parent;
          }
          return { editor: editor.el, control: c, anchor: anchor };
        }
        ancestor = ancestor.parentElement;
      }
    }
    return null;
  }

  function probe() {
    if (!canvas) {
      canvas = d.createElement('canvas');
      canvas.width = 1;
      canvas.height = 1;
      canvasContext = canvas.getContext('2d', { willReadFrequently: true });
    }
    return canvasContext;
  }

  function foreground(control) {
    var ctx = probe();
    for (var el = control.parentElement; el && ctx; el = el.parentElement) {
      var bg = w.getComputedStyle(el).backgroundColor;
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = 'rgba(0,0,0,0)';
      ctx.fillStyle = bg;
      ctx.fillRect(0, 0, 1, 1);
      var px = ctx.getImageData(0, 0, 1, 1).data;
      if (px[3] >= 128) {
        return 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2] < 140 ? '255,255,255' : '0,0,0';
      }
    }
    var scheme = w.getComputedStyle(control).colorScheme || '';
    if (scheme === 'dark') return '255,255,255';
    if (scheme !== 'light' && darkQuery && darkQuery.matches) return '255,255,255';
    return '0,0,0';
  }

  function watch(editor, anchor) {
    if (!resizeObserver || (watched[0] === editor && watched[1] === anchor)) return;
    resizeObserver.disconnect();
    resizeObserver.observe(editor);
    resizeObserver.observe(anchor);
    watched = [editor, anchor];
  }

  function amountText() {
    if (!state.loggedIn) return '--';
    var amount = (state.balanceText || '--').replace(/^\s*[$＄]\s*:?\s*/, '').trim();
    return amount || '--';
  }

  function render() {
    var amount = amountText();
    var shown = ' ' + amount;
    if (value.textContent !== shown) value.textContent = shown;
    setAttr(button, 'aria-label', state.loggedIn
      ? '余额 $: ' + amount + '，点击打开 Morvel Pro 充值'
      : '余额：未登录，点击打开 Morvel Pro 登录充值');
    var flag = state.loggedIn ? 'true' : 'false';
    if (button.dataset.loggedIn !== flag) button.dataset.loggedIn = flag;
  }

  function refresh() {
    if (disposed) return;
    RETIRED_IDS.forEach(function (id) {
      var el = d.getElementById(id);
      if (el) el.remove();
    });
    Array.prototype.slice.call(d.getElementsByClassName('codex-launcher-usage-badge'))
      .forEach(function (el) { el.remove(); });
    if (!style.isConnected) {
      var styleParent = d.head || d.documentElement;
      if (styleParent) styleParent.appendChild(style);
    }
    var found = findAnchor();
    if (!found) {
      if (button.isConnected) button.remove();
      return;
    }
    var anchor = found.anchor;
    if (button.parentNode !== anchor.parentNode || anchor.nextSibling !== button) {
      anchor.parentNode.insertBefore(button, anchor.nextSibling);
    }
    var cs = w.getComputedStyle(found.control);
    if (cs.font) setStyle(button, 'font', cs.font);
    setStyle(button, 'border-radius', cs.borderRadius);
    setStyle(button, '--cl-balance-rgb', foreground(found.control));
    watch(found.editor, anchor);
  }

  function schedule() {
    if (disposed || frame) return;
    frame = w.requestAnimationFrame(function () {
      frame = 0;
      refresh();
    });
  }

  function apply(message) {
    generation += 1;
    var m = message && typeof message === 'object' ? message : {};
    state = { loggedIn: !!m.loggedIn, balanceText: m.balanceText ? textOf(m.balanceText) : '' };
    w.__codexLauncherBalanceState = state;
    w.__codexLauncherLastBalance = state.loggedIn ? state.balanceText : '';
    render();
    refresh();
  }

  function requestBalance() {
    if (disposed || balancePending || typeof w.__codexLauncherRequest !== 'function') return;
    balancePending = true;
    var asked = generation;
    w.__codexLauncherRequest('/balance/get', {}, 5000).then(function (answer) {
      balancePending = false;
      if (disposed || asked !== generation || !answer || !answer.ok) return;
      apply(answer.data !== undefined ? answer.data : answer);
    }, function () { balancePending = false; });
  }

  function openTopup() {
    if (topupPending || typeof w.__codexLauncherRequest !== 'function') return;
    topupPending = true;
    w.__codexLauncherRequest('/launcher/topup', {}, 8000).then(
      function () { topupPending = false; },
      function () { topupPending = false; });
  }

  function ownMutation(record) {
    var t = record.target;
    return t === button || button.contains(t) || t === style || style.contains(t);
  }

  var mutationObserver = new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      if (!ownMutation(records[i])) { schedule(); return; }
    }
  });
  var resizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(schedule) : null;

  function onFocus() {
    schedule();
    if (!d.hidden) requestBalance();
  }
  var windowEvents = ['resize', 'pageshow', 'popstate', 'hashchange'];

  function dispose() {
    if (disposed) return;
    disposed = true;
    if (interval) clearInterval(interval);
    interval = 0;
    mutationObserver.disconnect();
    if (resizeObserver) resizeObserver.disconnect();
    if (frame) w.cancelAnimationFrame(frame);
    frame = 0;
    windowEvents.forEach(function (name) { w.removeEventListener(name, schedule); });
    w.removeEventListener('focus', onFocus);
    d.removeEventListener('visibilitychange', onFocus);
    if (darkQuery && darkQuery.removeEventListener) darkQuery.removeEventListener('change', schedule);
    button.remove();
    style.remove();
  }

  // The document itself, not its root element: as a new-document script this runs before
  // the page has any element.
  mutationObserver.observe(d, { childList: true, subtree: true, attributes: true, characterData: true });
  windowEvents.forEach(function (name) { w.addEventListener(name, schedule); });
  w.addEventListener('focus', onFocus);
  d.addEventListener('visibilitychange', onFocus);
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', schedule);
  interval = setInterval(requestBalance, 2000);

  w.__codexLauncherRenderBalance = apply;
  w.__codexLauncherComposerBalance = { version: VERSION, refresh: refresh, requestBalance: requestBalance, dispose: dispose };
  render();
  refresh();
  requestBalance();
})();
