// Request bridge of the page enhancements: the other injected scripts ask the host for things
// through the binding "__codexLauncherBridge"; the host answers by calling
// window.__codexLauncherResolve. Safe to run any number of times in one document: waiting
// requests and the request numbering survive a re-injection.
(function () {
  'use strict';
  var w = window;
  var callbacks = w.__codexLauncherCallbacks instanceof Map ? w.__codexLauncherCallbacks : new Map();
  w.__codexLauncherCallbacks = callbacks;
  if (typeof w.__codexLauncherSeq !== 'number' || !isFinite(w.__codexLauncherSeq)) w.__codexLauncherSeq = 0;

  w.__codexLauncherRequest = function requestHost(path, body, timeoutMs) {
    if (!timeoutMs) timeoutMs = 12000;
    return new Promise(function (resolve) {
      w.__codexLauncherSeq = (Number(w.__codexLauncherSeq) || 0) + 1;
      var id = String(w.__codexLauncherSeq);
      var done = false;
      var entry = { resolve: null, timer: null };
      function finish(result) {
        if (done) return;
        done = true;
        if (entry.timer) clearTimeout(entry.timer);
        if (callbacks.get(id) === entry) callbacks.delete(id);
        resolve(result === undefined || result === null ? { ok: false, error: 'empty' } : result);
      }
      entry.resolve = finish;
      try {
        var request = { id: id, path: path, payload: body || {}, ts: Date.now() };
        if (timeoutMs > 0) {
          entry.timer = setTimeout(function () {
            finish({ ok: false, error: 'bridge_timeout' });
          }, timeoutMs);
        }
        callbacks.set(id, entry);
        if (typeof w.__codexLauncherBridge === 'function') {
          w.__codexLauncherBridge(JSON.stringify(request));
        } else {
          finish({ ok: false, error: 'binding_missing' });
        }
      } catch (e) {
        finish({ ok: false, error: (e && e.message) || String(e) });
      }
    });
  };

  w.__codexLauncherResolve = function resolveHost(raw) {
    try {
      var answer = typeof raw === 'string' ? JSON.parse(raw) : raw;
      if (!answer || typeof answer !== 'object') return;
      var entry = callbacks.get(String(answer.id));
      if (!entry) return;
      if (entry.timer) clearTimeout(entry.timer);
      entry.resolve(Object.prototype.hasOwnProperty.call(answer, 'result') ? answer.result : answer);
    } catch (e) {
      // A malformed answer cannot be matched to a request; that request ends by its time limit.
    }
  };

  if (!w.__codexLauncherBridgeMsgHooked) {
    w.__codexLauncherBridgeMsgHooked = true;
    w.addEventListener('message', function (event) {
      var data = event && event.data;
      if (data && typeof data === 'object' && data.type === 'codex-launcher-bridge-result') {
        w.__codexLauncherResolve(data);
      }
    }, true);
  }

  w.__codexLauncherBridgeInstalled = true;
})();
