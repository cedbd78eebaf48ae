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
  // The host's last route list and launcher state, which the self-test's route picker check
  // puts back after it has shown its own test routes.
  var hostRoutes = null;
  var hostBusy = false;
  function fromHost(message) {
    if (message && message.type === 'routes') hostRoutes = message;
    if (message && message.type === 'launcher-operation') hostBusy = message.busy === true;
    deliver(message);
  }
  var registration;
  try {
    registration = Promise.resolve(api.listen(eventName, function (event) { fromHost(event.payload); }));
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

  // ---- self-test report ------------------------------------------------------------------------
  // In test mode each page checks itself a little after loading and reports "smoke-ready" with
  // its verdict and a snapshot of its layout; outside test mode none of this runs.

  function smokeFlag() {
    if (window.__MORVEL_SMOKE__) return true;
    try { return !!(window.parent && window.parent !== window && window.parent.__MORVEL_SMOKE__); } catch (e) { return false; }
  }

  var LAYOUT_SELECTORS = ['body', '.app', '.account-card', '#user-value', '#balance-value', '#login-toggle-btn',
    '.quick-card', '[data-action="import-api"]', '.footer'];

  function layoutRecord(selector) {
    var el = document.querySelector(selector);
    if (!el) return { selector: selector, missing: true };
    var box = el.getBoundingClientRect();
    var cs = getComputedStyle(el);
    return {
      selector: selector,
      text: (el.textContent || '').slice(0, 200),
      rect: { x: box.x, y: box.y, width: box.width, height: box.height },
      display: cs.display,
      visibility: cs.visibility,
      opacity: cs.opacity,
      color: cs.color,
      background: cs.backgroundColor,
      filter: cs.filter,
      transform: cs.transform,
      clip: cs.clipPath,
      html: el.innerHTML.slice(0, 300),
    };
  }

  function testRoutes(count) {
    var routes = [];
    for (var i = 0; i < count; i++) routes.push({ id: 'test-' + i, name: '测试路线 ' + (i + 1) });
    return routes;
  }
  function routesMessage(profiles) {
    return { type: 'routes', profiles: profiles, currentId: 'test-0', officialMode: false };
  }

  // The Codex route picker with 40 routes: it must open inside the window with room above and
  // below, scroll, and hand the chosen route to the bridge (held back here, never sent).
  function checkRoutePicker() {
    var routes = testRoutes(40);
    window.__MORVEL_ROUTE_CAPTURE__ = [];
    deliver(routesMessage(routes));
    var button = document.getElementById('route-select-btn');
    button.click();
    var backdrop = document.getElementById('route-picker-backdrop');
    var modal = backdrop.querySelector('.modal');
    var body = backdrop.querySelector('.modal-body');
    var box = modal.getBoundingClientRect();
    var visible = backdrop.classList.contains('open') && box.top >= 37 && box.bottom <= window.innerHeight - 37 &&
      body.scrollHeight > body.clientHeight;
    document.querySelector('[data-route="test-39"]').click();
    var captured = window.__MORVEL_ROUTE_CAPTURE__;
    var passed = visible && !backdrop.classList.contains('open') && captured.length === 1 &&
      captured[0].profileId === 'test-39' && button.getAttribute('aria-expanded') === 'false';
    deliver({ type: 'launcher-operation', busy: hostBusy });
    deliver(hostRoutes || routesMessage([]));
    window.__MORVEL_ROUTE_CAPTURE__ = null;
    window.__routePickerPreview = function () {
      deliver(routesMessage(routes.slice(0, 8)));
      document.getElementById('route-select-btn').click();
    };
    return passed;
  }

  function smokeReport() {
    var routePicker = profile !== 'codex';
    if (profile === 'codex') {
      try {
        routePicker = checkRoutePicker();
      } catch (e) {
        routePicker = false;
        errors.push(errorText(e));
      }
    }
    var version = document.getElementById('app-version');
    var ok = routePicker && errors.length === 0 && document.querySelectorAll('[data-software]').length === 3 &&
      !!version && version.textContent === '1.0.2';
    var layout = LAYOUT_SELECTORS.map(layoutRecord);
    var payload = {
      action: 'smoke-ready', sourceProfile: profile, ok: ok, routePicker: routePicker, layout: layout,
      errors: errors.slice(),
    };
    Promise.resolve().then(function () {
      return api.invoke('handle_action', { payload: payload });
    }).catch(function () { /* the host decides what a report means; nothing to do here */ });
  }

  document.addEventListener('DOMContentLoaded', function () {
    if (!smokeFlag()) return;
    setTimeout(smokeReport, 2200);
  });
})();
