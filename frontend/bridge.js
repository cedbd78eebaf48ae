// The page bridge of a module page: the only channel between the page and the host. It sends
// the page's actions to the host command handle_action, hands the host messages of the page's
// module to the page's listeners, turns a failed call into an error toast, and lets the page's
// title bar move the window.
(function () {
  'use strict';
  var api = null;
  try { api = window.__MORVEL_HOST__ || null; } catch (e) { api = null; }
  if (!api && window.parent && window.parent !== window) {
    try { api = window.parent.__MORVEL_HOST__ || null; } catch (e) { api = null; }
  }
  if (!api) return;  // opened outside the application: the page runs without host
  if (!window.__MORVEL_HOST__) {
    try { window.__MORVEL_HOST__ = api; } catch (e) { /* keep the page's own */ }
  }
  // A window without native buttons: the page shows its own (a page designed around native
  // ones hides them and leaves room for them otherwise).
  if (api.nativeWindowButtons === false) document.documentElement.setAttribute('data-window-buttons', 'page');
  if (!window.__MORVEL_SMOKE__ && window.parent && window.parent !== window) {
    try { if (window.parent.__MORVEL_SMOKE__) window.__MORVEL_SMOKE__ = window.parent.__MORVEL_SMOKE__; } catch (e) { /* ignore */ }
  }

  var segments = location.pathname.split('/').filter(function (s) { return s.length > 0; });
  var profile = segments.length >= 2 ? segments[segments.length - 2] : '';
  var prefixes = { codex: 'brisant', zcode: 'tamblin', claude: 'ostrel' };
  var eventName = (prefixes[profile] || 'tamblin') + ':host-message';

  var errors = [];
  window.__morvelErrors = errors;
  window.addEventListener('error', function (event) {
    errors.push(String(event && event.message !== undefined ? event.message : event));
  });

  // Calls under way, each with the error toasts the host showed meanwhile: a module that shows
  // its failure itself and then rejects the call with the same text is shown once, not twice.
  var pendingCalls = [];
  var listeners = [];
  function deliver(message) {
    if (message && message.type === 'toast' && message.error === true) {
      var shown = String(message.message != null ? message.message : message.text);
      pendingCalls.forEach(function (call) { call.shown.push(shown); });
    }
    listeners.slice().forEach(function (callback) {
      try { callback({ data: message }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  var registration;
  try {
    registration = Promise.resolve(api.listen(eventName, function (event) { deliver(event.payload); }));
  } catch (e) {
    registration = Promise.reject(e);
  }
  registration.catch(function () { /* reported by the next postMessage */ });
  // The page API outlives a frame's document: drop this page's listener when it goes away.
  window.addEventListener('pagehide', function () {
    registration.then(function (unlisten) { if (typeof unlisten === 'function') unlisten(); }, function () {});
  });

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function postMessage(message) {
    var source = typeof message === 'string' ? JSON.parse(message) : message;
    var payload = Object.assign({}, source);
    payload.sourceProfile = profile;
    if (window.__MORVEL_SMOKE__ && Array.isArray(window.__MORVEL_ROUTE_CAPTURE__) && payload.action === 'select-route') {
      window.__MORVEL_ROUTE_CAPTURE__.push(payload);
      return undefined;
    }
    var call = { shown: [] };
    pendingCalls.push(call);
    function settled() {
      var i = pendingCalls.indexOf(call);
      if (i >= 0) pendingCalls.splice(i, 1);
    }
    return registration.then(function () {
      return api.invoke('handle_action', { payload: payload });
    }).then(function (value) {
      settled();
      return value;
    }, function (e) {
      settled();
      var text = errorText(e);
      if (call.shown.indexOf(text) < 0) deliver({ type: 'toast', error: true, message: text, text: text });
      return undefined;
    });
  }

  function addEventListener(type, callback) {
    if (type !== 'message' || typeof callback !== 'function') return;
    if (listeners.indexOf(callback) < 0) listeners.push(callback);
  }
  function removeEventListener(type, callback) {
    if (type !== 'message') return;
    var i = listeners.indexOf(callback);
    if (i >= 0) listeners.splice(i, 1);
  }

  var bridge = Object.freeze({
    postMessage: postMessage,
    addEventListener: addEventListener,
    removeEventListener: removeEventListener,
  });
  if (!window.chrome) window.chrome = {};
  try { window.chrome.webview = bridge; } catch (e) { /* read-only in some hosts */ }
  window.ostrelBridge = bridge;

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    var target = event.target instanceof Element ? event.target : (event.target && event.target.parentElement);
    if (!target || !target.closest('.titlebar') || target.closest('button')) return;
    postMessage({ action: 'drag-window' });
  });
})();
