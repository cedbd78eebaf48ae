'use strict';
// Shared behaviour of the module pages: sending actions, host messages, dialogs, the account card
// and the top-up dialog. The module's own script is appended below and extends the tables here.
const MODULE = {{MODULE_CONFIG}};
const $ = (id) => document.getElementById(id);

let loggedIn = false;
let loginSubmitting = false;
let registerSubmitting = false;
let launcherBusy = false;
let topupInfo = null;
let topupSelectedMethod = '';
let topupSubmitting = false;
let topupCalcTimer = 0;
let sendCodeTimer = 0;
let progressHideTimer = 0;
// The last operation shown in the progress box failed: the box stays until the next one starts.
let setupProgressFailed = false;
const defaults = { baseUrl: MODULE.defaultBaseUrl, debugPort: 9230 };
const launcherActions = new Set(MODULE.launcherActions);
const localActions = new Set(['open-login', 'open-register', 'open-support', 'open-logs', 'open-usage-guide']
  .concat(MODULE.localActions));
// Dialogs that Escape closes, in the order they are checked.
const escapeDialogs = ['topup', 'register', 'login', 'update', 'support', 'usage-guide', 'logs']
  .concat(MODULE.escapeDialogs);

// Extension points for the module script: click rules by action, handlers by message type
// (a module handler replaces the template's handling of that type), and the busy test.
const actionRules = Object.create(null);
const hostMessageRules = Object.create(null);
const pageHooks = {
  isLauncherBusy: () => launcherBusy,
  onLauncherBusy: null,
  localAction: null,
  // Called with each action that send() posts, just before it goes out.
  beforeSend: null,
  onFilesMenuOpen: null,
  // While this says so, a finished progress box is not hidden (an operation still runs).
  keepProgress: null,
};

// ---- sending ----------------------------------------------------------------------------------

function hostBridge() {
  const chromeObject = window.chrome;
  const webview = chromeObject && chromeObject.webview;
  return webview && typeof webview.postMessage === 'function' ? webview : null;
}

// Posts {action, ...extra} as JSON text. Launcher actions are refused while the launcher is busy
// and otherwise mark it busy first. Returns whether the action was posted.
function send(action, extra) {
  const bridge = hostBridge();
  if (!bridge) return false;
  if (launcherActions.has(action)) {
    if (pageHooks.isLauncherBusy()) return false;
    setLauncherBusy(true);
    setStatus((MODULE.busyStatus && MODULE.busyStatus[action]) || '正在处理…');
  }
  if (pageHooks.beforeSend) pageHooks.beforeSend(action);
  const payload = { action };
  if (extra) {
    for (const key of Object.keys(extra)) {
      if (key !== 'action') payload[key] = extra[key];
    }
  }
  try {
    Promise.resolve(bridge.postMessage(JSON.stringify(payload))).catch(() => {});
  } catch (_) {
    // The bridge reports failed calls as toasts; a throwing bridge leaves nothing to do here.
  }
  return true;
}

function collectForm() {
  return {
    baseUrl: defaults.baseUrl,
    username: $('username').value.trim(),
    password: $('password').value,
    debugPort: defaults.debugPort,
  };
}

// Whether the launch button's own action is held back by the page's launcher gate.
function launcherGateClosed(action) {
  return launcherActions.has(action) && pageHooks.isLauncherBusy();
}

function setLauncherBusy(busy) {
  launcherBusy = !!busy;
  const closed = pageHooks.isLauncherBusy();
  for (const el of document.querySelectorAll('[data-action]')) {
    if (el.id !== 'launch-button' && launcherActions.has(el.dataset.action)) el.disabled = closed;
  }
  if (typeof drawLaunchButton === 'function') drawLaunchButton();
  if (pageHooks.onLauncherBusy) pageHooks.onLauncherBusy(launcherBusy);
}

function setStatus(text) {
  const rule = MODULE.statusPill;
  if (!rule) return;
  const pill = $(rule.id);
  if (!pill) return;
  const value = text == null ? '' : String(text);
  pill.textContent = value || '未启动';
  let cls = 'status-pill';
  if (rule.ok.some((word) => value.includes(word))) cls += ' ok';
  else if (rule.err.some((word) => value.includes(word))) cls += ' err';
  pill.className = cls;
}

// ---- toasts, log, progress, steps -------------------------------------------------------------

function showToast(message, isError) {
  const toast = document.createElement('div');
  toast.className = isError ? 'toast error' : 'toast';
  toast.setAttribute('role', isError ? 'alert' : 'status');
  toast.textContent = message == null ? '' : String(message);
  $('toast-stack').appendChild(toast);
  setTimeout(() => toast.remove(), 2600);
}

function two(n) {
  return String(n).padStart(2, '0');
}

function logTime(date) {
  return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
}

function scrollLog() {
  const box = $('log');
  box.scrollTop = box.scrollHeight;
}

function appendLog(message, level) {
  const line = document.createElement('div');
  line.className = 'line' + (level === 'error' ? ' err' : level === 'ok' ? ' ok' : '');
  line.textContent = '[' + logTime(new Date()) + '] ' + (message == null ? '' : String(message));
  $('log').appendChild(line);
  requestAnimationFrame(scrollLog);
}

function setSetupProgress(visible, label, percent, meta, indeterminate) {
  const box = $('setup-progress');
  clearTimeout(progressHideTimer);
  if (!visible) {
    box.classList.remove('show', 'indeterminate');
    return;
  }
  box.classList.add('show');
  box.classList.toggle('indeterminate', !!indeterminate);
  if (label != null) $('setup-progress-label').textContent = label;
  if (meta != null) $('setup-progress-meta').textContent = meta;
  let value = Number(percent);
  if (!Number.isFinite(value)) value = 0;
  value = Math.min(100, Math.max(0, value));
  $('setup-progress-pct').textContent = indeterminate ? '…' : Math.round(value) + '%';
  if (!indeterminate) $('setup-progress-fill').style.width = value.toFixed(1) + '%';
}

function hideSetupProgressLater(ms) {
  clearTimeout(progressHideTimer);
  progressHideTimer = setTimeout(() => {
    if (setupProgressFailed || (pageHooks.keepProgress && pageHooks.keepProgress())) return;
    setSetupProgress(false);
  }, ms);
}

function setStepState(tileId, state) {
  const tile = $(tileId);
  if (tile) {
    tile.classList.remove('running', 'success', 'error');
    if (state === 'running' || state === 'success' || state === 'error') tile.classList.add(state);
  }
  if (state === 'running') {
    setupProgressFailed = false;
    const text = (MODULE.stepRunningText && MODULE.stepRunningText[tileId]) || '处理中…';
    setSetupProgress(true, text, 8, '请稍候，可在诊断日志查看详情', true);
  } else if (state === 'success') {
    setupProgressFailed = false;
    setSetupProgress(true, '已完成', 100, '', false);
    hideSetupProgressLater(1600);
  } else if (state === 'error') {
    setupProgressFailed = true;
    setSetupProgress(true, '失败', 100, '请查看诊断日志', false);
  }
}

function stepTileFor(id) {
  const key = id == null ? '' : String(id);
  return (MODULE.stepTiles && MODULE.stepTiles[key]) || key;
}

// ---- dialogs ----------------------------------------------------------------------------------

const focusOnOpen = { login: 'username', register: 'reg-username', topup: 'topup-amount' };

function isModalOpen(kind) {
  const backdrop = $(kind + '-backdrop');
  return !!backdrop && backdrop.classList.contains('open');
}

function openModal(kind) {
  const backdrop = $(kind + '-backdrop');
  if (!backdrop) return;
  backdrop.classList.add('open');
  if (kind === 'logs') requestAnimationFrame(scrollLog);
  focusDialogField(kind);
}

// Gives the open dialog's first field the keyboard as soon as it can take it: at once, not on a
// timer (the dialog can be drawn before a late timer fires, and keys typed into it in that moment
// would be lost), and again when a field that was not shown yet appears (the top-up amount comes
// with the top-up information). A field the user has already moved to keeps the focus.
function focusDialogField(kind) {
  const field = focusOnOpen[kind];
  const el = field && isModalOpen(kind) ? $(field) : null;
  if (!el || el.disabled || !el.getClientRects().length) return;
  const active = document.activeElement;
  if (active !== el && active instanceof HTMLInputElement && $(kind + '-backdrop').contains(active)) return;
  el.focus();
  // Typing replaces a preset amount instead of adding digits to it.
  if (kind === 'topup') el.select();
}

function closeModal(kind) {
  const backdrop = $(kind + '-backdrop');
  if (!backdrop) return;
  backdrop.classList.remove('open');
  if (kind === 'login') resetLoginSubmit();
  else if (kind === 'register') resetRegisterSubmit();
  else if (kind === 'topup') {
    clearTimeout(topupCalcTimer);
    resetTopupSubmit();
  }
}

// ---- account card, sign-in and registration ---------------------------------------------------

function setLoginUi(signedIn, name) {
  loggedIn = !!signedIn;
  const trimmed = name == null ? '' : String(name).trim();
  const pill = $('login-pill');
  const user = $('user-value');
  const toggle = $('login-toggle-btn');
  const shown = loggedIn ? (trimmed || '已登录') : '未登录';
  pill.textContent = loggedIn ? '已登录' : '未登录';
  pill.className = loggedIn ? 'login-state-pill ok' : 'login-state-pill';
  user.textContent = shown;
  user.title = shown;
  user.classList.toggle('is-empty', !loggedIn || !trimmed);
  toggle.textContent = loggedIn ? '退出' : '登录';
  toggle.dataset.action = loggedIn ? 'logout' : 'open-login';
  toggle.className = loggedIn ? 'head-btn danger' : 'head-btn primary';
}

function resetLoginSubmit() {
  loginSubmitting = false;
  const button = $('login-submit-btn');
  button.disabled = false;
  button.textContent = '确认登录';
}

function submitLogin() {
  if (loginSubmitting) return;
  const form = collectForm();
  if (!form.username || !form.password) {
    showToast('请输入用户名和密码', true);
    return;
  }
  loginSubmitting = true;
  const button = $('login-submit-btn');
  button.disabled = true;
  button.textContent = '登录中…';
  send('login', form);
}

function resetRegisterSubmit() {
  registerSubmitting = false;
  const button = $('register-submit-btn');
  button.disabled = false;
  button.textContent = '确认注册';
}

// The first failed check's text, or '' when the registration form may be sent.
function registrationProblem(username, password, password2, email, code) {
  if (!username || !password) return '请输入用户名和密码';
  if (password.length < 8 || password.length > 20) return '密码长度需为 8-20 位';
  if (password !== password2) return '两次输入的密码不一致';
  if (!email) return '请填写邮箱';
  if (email.indexOf('@') <= 0 || email.indexOf('.') < 3) return '邮箱格式不正确';
  if (!code) return '请填写邮箱验证码';
  return '';
}

function submitRegister() {
  if (registerSubmitting) return;
  const username = $('reg-username').value.trim();
  const password = $('reg-password').value;
  const password2 = $('reg-password2').value;
  const email = $('reg-email').value.trim();
  const code = $('reg-code').value.trim();
  const invite = $('reg-invite').value.trim();
  const problem = registrationProblem(username, password, password2, email, code);
  if (problem) {
    showToast(problem, true);
    return;
  }
  registerSubmitting = true;
  const button = $('register-submit-btn');
  button.disabled = true;
  button.textContent = '注册中…';
  send('register', {
    baseUrl: defaults.baseUrl, username, password, email, verificationCode: code, affCode: invite,
  });
}

function sendVerificationCode() {
  const button = $('send-code-btn');
  if (button.disabled) return;
  const email = $('reg-email').value.trim();
  if (!email) {
    showToast('请先填写邮箱', true);
    return;
  }
  button.disabled = true;
  button.textContent = '发送中…';
  send('send-code', { baseUrl: defaults.baseUrl, email });
  let remaining = 60;
  clearInterval(sendCodeTimer);
  sendCodeTimer = setInterval(() => {
    remaining -= 1;
    if (remaining > 0) {
      button.textContent = remaining + 's';
      return;
    }
    clearInterval(sendCodeTimer);
    button.disabled = false;
    button.textContent = '发送验证码';
  }, 1000);
}

function renderBalance(msg) {
  $('balance-value').textContent = msg.balanceText ? String(msg.balanceText) : '$--';
  const name = msg.username || msg.displayName || '';
  setLoginUi(msg.loggedIn === true, name);
  if (loggedIn) {
    closeModal('login');
    closeModal('register');
  }
  if (msg.refreshedAt) {
    const text = '余额更新于 ' + msg.refreshedAt;
    if (MODULE.balanceTimeTarget === 'refresh-title') $('refresh-balance-btn').title = text;
    else $('status-meta').textContent = text;
  }
  $('refresh-balance-btn').classList.remove('spinning');
}

// ---- top-up -----------------------------------------------------------------------------------

function topupGeneralMinimum() {
  const value = Number(topupInfo && topupInfo.info.min_topup);
  return Number.isFinite(value) && value !== 0 ? value : 1;
}

function topupMethodMinimum(method) {
  const value = Number(method && method.min_topup);
  return Number.isFinite(value) ? value : 0;
}

function selectedTopupMethod() {
  if (!topupInfo) return null;
  return topupInfo.methods.find((method) => String(method.type) === topupSelectedMethod) || null;
}

function topupMinimum() {
  return Math.max(1, topupGeneralMinimum(), topupMethodMinimum(selectedTopupMethod()));
}

function readTopupAmount() {
  const value = parseInt($('topup-amount').value, 10);
  return Number.isFinite(value) ? value : 0;
}

// Past 2^53 - 1 a number no longer holds every digit, so the host would be asked for another
// amount than the field shows: such an amount is never sent.
function topupAmountSendable(amount) {
  return Number.isSafeInteger(amount);
}

function resetTopupSubmit() {
  topupSubmitting = false;
  const button = $('topup-submit-btn');
  button.textContent = '确认充值';
  button.disabled = !(topupInfo && topupSelectedMethod);
}

function openTopup() {
  if (!loggedIn) {
    showToast('请先登录账户', true);
    openModal('login');
    return;
  }
  topupInfo = null;
  topupSelectedMethod = '';
  const loading = $('topup-loading');
  loading.textContent = '正在加载充值方式…';
  loading.hidden = false;
  $('topup-empty').hidden = true;
  $('topup-form').hidden = true;
  $('topup-submit-btn').disabled = true;
  openModal('topup');
  send('open-topup');
}

function renderTopupInfo(info) {
  const source = info && typeof info === 'object' ? info : {};
  const presets = (Array.isArray(source.amount_options) ? source.amount_options : [])
    .map(Number).filter((amount) => Number.isFinite(amount) && amount > 0);
  const methods = (Array.isArray(source.pay_methods) ? source.pay_methods : []).filter((method) =>
    method && method.type != null && String(method.type) !== '' &&
    String(method.type).toLowerCase() !== 'stripe');
  const available = source.enable_online_topup !== false && methods.length > 0;
  $('topup-loading').hidden = true;
  if (!available) {
    topupInfo = null;
    topupSelectedMethod = '';
    $('topup-empty').hidden = false;
    $('topup-form').hidden = true;
    resetTopupSubmit();
    return;
  }
  topupInfo = { info: source, presets, methods };
  $('topup-empty').hidden = true;
  $('topup-form').hidden = false;

  const presetBox = $('topup-presets');
  presetBox.textContent = '';
  for (const amount of presets) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'topup-preset';
    button.dataset.amount = String(amount);
    const strong = document.createElement('strong');
    strong.textContent = String(amount);
    const caption = document.createElement('span');
    caption.textContent = '充值 ' + amount;
    button.append(strong, caption);
    button.addEventListener('click', () => setTopupAmount(amount));
    presetBox.appendChild(button);
  }

  const general = topupGeneralMinimum();
  const methodBox = $('topup-methods');
  methodBox.textContent = '';
  for (const method of methods) {
    const type = String(method.type);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'topup-method';
    button.dataset.type = type;
    const icon = document.createElement('span');
    icon.className = 'topup-method-icon';
    icon.textContent = /ali/i.test(type) ? '支' : '付';
    const name = document.createElement('span');
    name.className = 'topup-method-name';
    name.textContent = method.name ? String(method.name) : type;
    const hint = document.createElement('span');
    hint.className = 'topup-method-hint';
    const own = topupMethodMinimum(method);
    hint.textContent = own > general ? '最低 ' + own : '扫码付款';
    button.append(icon, name, hint);
    button.addEventListener('click', () => selectTopupMethod(type));
    methodBox.appendChild(button);
  }

  selectTopupMethod(String(methods[0].type), true);
  const minimum = topupMinimum();
  const first = presets.find((amount) => amount >= minimum);
  setTopupAmount(first !== undefined ? first : minimum);
  focusDialogField('topup');
}

function selectTopupMethod(type, quiet) {
  topupSelectedMethod = type;
  for (const button of $('topup-methods').querySelectorAll('.topup-method')) {
    const active = button.dataset.type === type;
    button.classList.toggle('active', active);
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
  $('topup-amount').min = String(topupMinimum());
  if (!quiet) scheduleTopupCalculation();
}

function markTopupPreset(amount) {
  for (const button of $('topup-presets').querySelectorAll('.topup-preset')) {
    button.classList.toggle('active', amount !== null && Number(button.dataset.amount) === amount);
  }
}

function setTopupAmount(value) {
  let amount = Math.trunc(Number(value));
  if (!Number.isFinite(amount) || amount < 0) amount = 0;
  $('topup-amount').value = amount ? String(amount) : '';
  markTopupPreset(amount);
  scheduleTopupCalculation();
}

function scheduleTopupCalculation() {
  clearTimeout(topupCalcTimer);
  const amount = readTopupAmount();
  const paymentMethod = topupSelectedMethod;
  const valid = !!paymentMethod && topupAmountSendable(amount) && amount >= topupMinimum();
  $('topup-submit-btn').disabled = !valid || topupSubmitting;
  $('topup-payable').textContent = valid ? '计算中…' : '--';
  if (valid) topupCalcTimer = setTimeout(() => send('calculate-topup', { amount, paymentMethod }), 180);
}

function isCurrentTopup(msg) {
  return Number(msg.amount) === readTopupAmount() && String(msg.paymentMethod) === topupSelectedMethod;
}

function submitTopup() {
  if (topupSubmitting || !topupInfo) return;
  const amount = readTopupAmount();
  const minimum = topupMinimum();
  if (topupSelectedMethod && !topupAmountSendable(amount)) {
    showToast('充值金额过大，请输入较小的金额。', true);
    return;
  }
  if (!topupSelectedMethod || amount < minimum) {
    showToast('当前付款方式最低充值 ' + minimum, true);
    return;
  }
  topupSubmitting = true;
  const button = $('topup-submit-btn');
  button.disabled = true;
  button.textContent = '正在创建订单…';
  send('create-topup-payment', { amount, paymentMethod: topupSelectedMethod });
}

function handleTopupError(msg) {
  if (msg.stage === 'load') {
    const loading = $('topup-loading');
    loading.textContent = msg.message ? String(msg.message) : '充值方式加载失败';
    loading.hidden = false;
    $('topup-form').hidden = true;
    $('topup-empty').hidden = true;
  } else if (msg.stage === 'calculate') {
    if (isCurrentTopup(msg)) $('topup-payable').textContent = '--';
  } else if (msg.stage === 'payment') {
    resetTopupSubmit();
  }
}

// ---- host messages ----------------------------------------------------------------------------

function stripV(version) {
  return String(version == null ? '' : version).replace(/^v/i, '');
}

function handleHostMessage(msg) {
  if (typeof msg === 'string') {
    try { msg = JSON.parse(msg); } catch (_) { return; }
  }
  if (!msg || typeof msg !== 'object') return;
  const type = msg.type;
  if (typeof type === 'string' && hostMessageRules[type]) {
    hostMessageRules[type](msg);
    return;
  }
  switch (type) {
    case 'assets':
      if (msg.appLogo) {
        $('app-logo').src = msg.appLogo;
        for (const img of document.querySelectorAll('img[data-asset="appLogo"]')) img.src = msg.appLogo;
      }
      if (msg.supportQr) $('support-qr').src = msg.supportQr;
      break;
    case 'settings':
      if (typeof msg.baseUrl === 'string' && msg.baseUrl) defaults.baseUrl = msg.baseUrl;
      defaults.debugPort = typeof msg.debugPort === 'number' && Number.isFinite(msg.debugPort) ? msg.debugPort : 9230;
      if (msg.appVersion) $('app-version').textContent = 'v' + stripV(msg.appVersion);
      if (typeof msg.username === 'string') $('username').value = msg.username;
      if (typeof msg.password === 'string') $('password').value = msg.password;
      break;
    case 'balance':
      renderBalance(msg);
      break;
    case 'register-ok':
      resetRegisterSubmit();
      closeModal('register');
      if (msg.username != null) $('username').value = String(msg.username);
      if (msg.password != null) $('password').value = String(msg.password);
      break;
    case 'topup-info':
      renderTopupInfo(msg.info);
      break;
    case 'topup-amount':
      if (isCurrentTopup(msg)) {
        const text = msg.paymentAmount == null ? '' : String(msg.paymentAmount);
        $('topup-payable').textContent = text || '--';
      }
      break;
    case 'topup-payment-opened':
      resetTopupSubmit();
      closeModal('topup');
      break;
    case 'topup-error':
      handleTopupError(msg);
      break;
    case 'status':
      setStatus(msg.text);
      break;
    case 'launcher-operation':
      if (launcherActions.size) setLauncherBusy(msg.busy === true);
      break;
    case 'progress': {
      setupProgressFailed = msg.error === true;
      const done = msg.done === true;
      const indeterminate = !done && (msg.indeterminate === true || msg.percent == null);
      // A message without meta keeps the line below the bar as it was.
      setSetupProgress(true, msg.label || '处理中…', msg.percent, msg.meta == null ? null : String(msg.meta),
        indeterminate);
      if (done && !msg.error) hideSetupProgressLater(1500);
      break;
    }
    case 'step':
      setStepState(stepTileFor(msg.id), msg.state);
      break;
    case 'log': {
      const text = msg.message != null ? msg.message : msg.text;
      appendLog(text, msg.level);
      if (msg.level === 'error' && String(text).includes('登录')) resetLoginSubmit();
      break;
    }
    case 'toast':
      showToast(msg.message != null ? msg.message : msg.text, msg.error === true);
      if (msg.error === true) {
        resetLoginSubmit();
        resetRegisterSubmit();
        $('refresh-balance-btn').classList.remove('spinning');
      }
      break;
    case 'update-available':
      $('update-version').textContent = '发现 ' + MODULE.subName + ' v' + stripV(msg.latestVersion) +
        '（当前 v' + stripV(msg.currentVersion) + '），是否前往官网下载？';
      $('update-notes').textContent = String(msg.notes == null ? '' : msg.notes).trim() || '新版已经发布，建议下载更新。';
      openModal('update');
      break;
    default:
      break;
  }
}

// ---- clicks and keys --------------------------------------------------------------------------

function runLocalAction(action) {
  switch (action) {
    case 'open-login': openModal('login'); return;
    case 'open-register': openModal('register'); return;
    case 'open-support': openModal('support'); return;
    case 'open-logs': openModal('logs'); return;
    case 'open-usage-guide': openModal('usage-guide'); return;
    default:
      if (pageHooks.localAction) pageHooks.localAction(action);
  }
}

Object.assign(actionRules, {
  'clear-logs': () => {
    $('log').textContent = '';
    send('clear-logs');
  },
  'download-update': () => {
    closeModal('update');
    send('download-update');
  },
  'refresh-balance': () => {
    $('refresh-balance-btn').classList.add('spinning');
    send('refresh-balance', collectForm());
  },
  'login': submitLogin,
  'register': submitRegister,
  'send-code': sendVerificationCode,
  'open-topup': openTopup,
  'create-topup-payment': submitTopup,
});

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const closer = target.closest('[data-close]');
  if (closer) {
    closeModal(closer.dataset.close);
    return;
  }
  const windowButton = target.closest('[data-window]');
  if (windowButton) {
    send('window-' + windowButton.dataset.window);
    return;
  }
  const el = target.closest('[data-action]');
  if (!el || el.disabled) return;
  const action = el.dataset.action;
  if (localActions.has(action)) {
    runLocalAction(action);
  } else if (actionRules[action]) {
    actionRules[action](el, event);
  } else {
    send(action, collectForm());
  }
});

document.addEventListener('mousedown', (event) => {
  const target = event.target;
  if (target instanceof Element && target.classList.contains('backdrop') && !target.classList.contains('glass')) {
    closeModal(target.id.replace(/-backdrop$/, ''));
  }
});

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    for (const kind of escapeDialogs) {
      if (isModalOpen(kind)) closeModal(kind);
    }
    return;
  }
  if (event.key !== 'Enter' || event.isComposing) return;
  if (event.target instanceof HTMLButtonElement) return;
  if (isModalOpen('topup')) {
    event.preventDefault();
    submitTopup();
  } else if (isModalOpen('register')) {
    event.preventDefault();
    submitRegister();
  } else if (isModalOpen('login')) {
    event.preventDefault();
    submitLogin();
  }
});

$('topup-amount').addEventListener('input', () => {
  markTopupPreset(null);
  scheduleTopupCalculation();
});

// ---- files menu (module.json "filesMenu") -----------------------------------------------------
// Opens while the pointer is over its tile or focus is inside it, and on a click of its button;
// closes when the pointer or focus leaves, after a click of an item or outside, and on Escape.

const filesWrap = $('files-tools-wrap');
const filesMenu = $('files-menu');
const filesButton = $('codex-files-btn');

function openFilesMenu() {
  if (!filesMenu || filesMenu.classList.contains('open')) return;
  if (pageHooks.onFilesMenuOpen) pageHooks.onFilesMenuOpen();
  filesMenu.classList.add('open');
  filesButton.setAttribute('aria-expanded', 'true');
}

function closeFilesMenu() {
  if (!filesMenu) return;
  filesMenu.classList.remove('open');
  filesButton.setAttribute('aria-expanded', 'false');
}

if (filesWrap && filesMenu && filesButton) {
  filesWrap.addEventListener('mouseenter', openFilesMenu);
  filesWrap.addEventListener('mouseleave', closeFilesMenu);
  filesWrap.addEventListener('focusin', openFilesMenu);
  filesWrap.addEventListener('focusout', (event) => {
    if (!(event.relatedTarget instanceof Node) || !filesWrap.contains(event.relatedTarget)) closeFilesMenu();
  });
  filesButton.addEventListener('click', (event) => {
    event.stopPropagation();
    openFilesMenu();
  });
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Node ? event.target : null;
    // After the template has sent an item's action, any click inside the menu closes it.
    if (target && filesMenu.contains(target)) closeFilesMenu();
    else if (!target || !filesWrap.contains(target)) closeFilesMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeFilesMenu();
  });
}

// ---- module part ------------------------------------------------------------------------------
{{MODULE_SCRIPT}}
// ---- start ------------------------------------------------------------------------------------

(function start() {
  const bridge = hostBridge();
  if (!bridge) return;
  bridge.addEventListener('message', (event) => handleHostMessage(event && event.data));
  // The window chrome script below registers its own listener; the host answers "ui-ready" at
  // once, so the page reports ready only when every script of the document has run.
  const ready = () => send('ui-ready');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
})();
