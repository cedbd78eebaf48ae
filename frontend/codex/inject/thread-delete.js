// Delete tool for the conversation sidebar: one delete button in the action rail of every
// thread row; a confirmed delete asks the host to remove the thread's local data, removes the
// row and tells the page's own bridge to archive and forget the conversation.
// Runs any number of times per document: listeners and the scan loop are installed once.
(function () {
  'use strict';
  var w = window;
  var d = document;
  var ROW_SELECTOR = '[data-app-action-sidebar-thread-row], [data-app-action-sidebar-thread-id]';
  var BUTTON_CLASS = 'codex-launcher-thread-delete';
  var STYLE_ID = 'codex-launcher-thread-delete-style';
  var CONFIRM_ID = 'codex-launcher-delete-confirm';
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var CSS = [
    '.' + BUTTON_CLASS + '{display:inline-flex;align-items:center;justify-content:center;box-sizing:border-box;',
    'width:20px;height:20px;padding:0;margin:0;flex:0 0 auto;flex-shrink:0;border:1px solid transparent;',
    'background:transparent;color:rgba(190,18,60,.88);border-radius:6px;cursor:pointer;pointer-events:auto;',
    'position:relative;z-index:5;}',
    '.' + BUTTON_CLASS + ':hover{background:rgba(190,18,60,.10);color:#be123c;}',
    '.' + BUTTON_CLASS + ' svg{width:14px;height:14px;fill:none;stroke:currentColor;stroke-width:1.8;',
    'stroke-linecap:round;stroke-linejoin:round;pointer-events:none;}',
    '.' + BUTTON_CLASS + '[data-busy="true"]{opacity:.5;pointer-events:none;}',
    '#' + CONFIRM_ID + '{position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;',
    'justify-content:center;padding:20px;box-sizing:border-box;background:rgba(15,23,42,.38);}',
    '#' + CONFIRM_ID + ' .codex-launcher-delete-dialog{box-sizing:border-box;width:min(320px,calc(100vw - 40px));',
    'padding:20px;border:1px solid rgba(127,127,127,.25);border-radius:8px;background:Canvas;color:CanvasText;',
    'box-shadow:0 12px 32px rgba(15,23,42,.24);font:14px system-ui,-apple-system,"Segoe UI",sans-serif;}',
    '#' + CONFIRM_ID + ' .codex-launcher-delete-title{font-size:16px;font-weight:700;text-align:center;',
    'margin:0 0 18px;}',
    '#' + CONFIRM_ID + ' .codex-launcher-delete-actions{display:flex;justify-content:flex-end;gap:10px;}',
    '#' + CONFIRM_ID + ' button{min-width:88px;min-height:34px;padding:0 14px;border-radius:6px;font:inherit;',
    'cursor:pointer;border:1px solid rgba(127,127,127,.35);background:transparent;color:inherit;}',
    '#' + CONFIRM_ID + ' button[data-confirm="true"]{background:#dc2626;border-color:#dc2626;color:#fff;}',
    '[data-app-action-sidebar-thread-row] > div > div.absolute.right-0{width:auto !important;min-width:72px;',
    'gap:2px;}'
  ].join('');

  function addStyle() {
    if (d.getElementById(STYLE_ID)) return;
    var style = d.createElement('style');
    style.id = STYLE_ID;
    style.textContent = CSS;
    var parent = d.head || d.documentElement;
    if (parent) parent.appendChild(style);
  }

  function threadIdOf(row) {
    var names = ['data-app-action-sidebar-thread-id', 'data-thread-id', 'data-conversation-id'];
    var raw = '';
    for (var i = 0; i < names.length && !raw; i++) raw = row.getAttribute(names[i]) || '';
    raw = raw.trim();
    var m = /^local:\/?thread:/i.exec(raw) || /^(local|thread|conversation|session):/i.exec(raw);
    if (m) raw = raw.slice(m[0].length);
    return raw.trim();
  }

  function titleOf(row, id) {
    var title = row.getAttribute('data-app-action-sidebar-thread-title');
    if (title) return title;
    var text = (row.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 80);
    return text || id;
  }

  function railOf(row) {
    var rail = row.querySelector('div.absolute.right-0') ||
      row.querySelector('div[class*="absolute"][class*="right-0"]');
    if (rail) return rail;
    var pinned = row.querySelector('button[aria-label*="归档"], button[aria-label*="置顶"]');
    return pinned ? pinned.parentElement : null;
  }

  function svgPart(tag, attrs) {
    var el = d.createElementNS(SVG_NS, tag);
    for (var k in attrs) el.setAttribute(k, attrs[k]);
    return el;
  }

  function makeButton() {
    var b = d.createElement('button');
    b.type = 'button';
    b.className = BUTTON_CLASS;
    b.setAttribute('aria-label', '删除任务');
    b.title = '删除对话（含本地记录）';
    var svg = svgPart('svg', { viewBox: '0 0 24 24', 'aria-hidden': 'true', focusable: 'false' });
    svg.appendChild(svgPart('path', { d: 'M4 7h16' }));
    svg.appendChild(svgPart('path', { d: 'M9.5 7V4.5h5V7' }));
    svg.appendChild(svgPart('path', { d: 'M6.5 7l1 13h9l1-13' }));
    svg.appendChild(svgPart('path', { d: 'M10.5 11v5.5' }));
    svg.appendChild(svgPart('path', { d: 'M13.5 11v5.5' }));
    b.appendChild(svg);
    return b;
  }

  function scan() {
    addStyle();
    var rows = d.querySelectorAll(ROW_SELECTOR);
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      var id = threadIdOf(row);
      if (!id) continue;
      var rail = railOf(row);
      if (!rail) continue;
      var b = row.querySelector('.' + BUTTON_CLASS);
      if (!b) {
        b = makeButton();
        rail.appendChild(b);
      }
      var title = titleOf(row, id);
      if (b.getAttribute('data-thread-id') !== id) b.setAttribute('data-thread-id', id);
      if (b.getAttribute('data-thread-title') !== title) b.setAttribute('data-thread-title', title);
    }
  }

  var confirmOpen = false;

  function confirmDelete() {
    if (confirmOpen || d.getElementById(CONFIRM_ID)) return Promise.resolve(false);
    confirmOpen = true;
    return new Promise(function (resolve) {
      var overlay = d.createElement('div');
      overlay.id = CONFIRM_ID;
      overlay.setAttribute('role', 'dialog');
      overlay.setAttribute('aria-modal', 'true');
      var box = d.createElement('div');
      box.className = 'codex-launcher-delete-dialog';
      var title = d.createElement('div');
      title.className = 'codex-launcher-delete-title';
      title.textContent = '确定删除这个对话吗？';
      var actions = d.createElement('div');
      actions.className = 'codex-launcher-delete-actions';
      var cancel = d.createElement('button');
      cancel.type = 'button';
      cancel.textContent = '取消';
      cancel.setAttribute('data-cancel', 'true');
      var confirm = d.createElement('button');
      confirm.type = 'button';
      confirm.textContent = '确定删除';
      confirm.setAttribute('data-confirm', 'true');
      actions.appendChild(cancel);
      actions.appendChild(confirm);
      box.appendChild(title);
      box.appendChild(actions);
      overlay.appendChild(box);

      var settled = false;
      function finish(answer) {
        if (settled) return;
        settled = true;
        confirmOpen = false;
        d.removeEventListener('keydown', onKey, true);
        overlay.remove();
        resolve(answer);
      }
      function onKey(event) {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          finish(false);
        }
      }
      overlay.addEventListener('click', function (event) {
        event.stopPropagation();
        if (event.target === overlay) finish(false);
      });
      cancel.addEventListener('click', function () { finish(false); });
      confirm.addEventListener('click', function () { finish(true); });
      d.addEventListener('keydown', onKey, true);
      (d.body || d.documentElement).appendChild(overlay);
      cancel.focus();
    });
  }

  var deleting = new Set();

  function tellCodex(id) {
    var bridge = w.electronBridge;
    if (!bridge || typeof bridge.sendMessageFromView !== 'function') return;
    var messages = [
      { type: 'archive-conversation', conversationId: id, hostId: 'local', source: 'brisant-delete' },
      { type: 'discard-conversation-from-cache', conversationId: id },
      { type: 'delete-archived-conversation', conversationId: id }
    ];
    messages.forEach(function (message) {
      try {
        Promise.resolve(bridge.sendMessageFromView(message)).catch(function () {});
      } catch (e) { /* the page's bridge refused; nothing to undo */ }
    });
  }

  async function deleteThread(button, id, title, row) {
    if (!id || deleting.has(id) || button.getAttribute('data-busy') === 'true') return;
    var now = Date.now();
    if (now - (Number(w.__brisantDeleteConfirmAt) || 0) < 400) return;
    w.__brisantDeleteConfirmAt = now;
    if (!(await confirmDelete())) return;
    deleting.add(id);
    button.setAttribute('data-busy', 'true');
    try {
      var answer = typeof w.__codexLauncherRequest === 'function'
        ? await w.__codexLauncherRequest('/thread/delete', { threadId: id, title: title }, 30000)
        : { ok: false };
      if (row && row.isConnected) row.remove();
      tellCodex(id);
      console.log('[Brisant] thread deleted', id, answer);
    } catch (e) {
      console.error('[Brisant] delete failed', e);
      w.alert('删除失败，请稍后重试。');
    } finally {
      deleting.delete(id);
      button.setAttribute('data-busy', 'false');
    }
  }

  function deleteButtonOf(event) {
    var t = event.target;
    return t && t.closest ? t.closest('.' + BUTTON_CLASS) : null;
  }

  if (!w.__codexLauncherThreadDeleteDelegated) {
    w.__codexLauncherThreadDeleteDelegated = true;
    d.addEventListener('pointerdown', function (event) {
      if (!deleteButtonOf(event)) return;
      event.stopPropagation();
      event.stopImmediatePropagation();
    }, true);
    d.addEventListener('click', function (event) {
      var b = deleteButtonOf(event);
      if (!b) return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      var id = b.getAttribute('data-thread-id') || '';
      var title = b.getAttribute('data-thread-title') || '';
      deleteThread(b, id, title, b.closest(ROW_SELECTOR));
    }, true);
  }

  if (!w.__codexLauncherThreadDeleteLoop) {
    w.__codexLauncherThreadDeleteLoop = true;
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        if (records[i].type === 'childList') { scan(); return; }
      }
    }).observe(d, { childList: true, subtree: true });  // the document: it may have no element yet
    setInterval(scan, 1500);
  }
  scan();
  w.__codexLauncherThreadDeleteInstalled = true;
  console.log('[Brisant] thread delete ready (delegated)');
})();
