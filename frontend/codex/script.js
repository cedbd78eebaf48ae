// ---- Codex page: route picker, login-mode switch, install dialog -------------------------------
let historyBusy = false;
let lastRoutes = null;

const routePickerBackdrop = $('route-picker-backdrop');
const routeMenu = $('route-menu');
const routeSelectButton = $('route-select-btn');
const routeSelectLabel = $('route-select-label');
const officialSwitch = $('official-switch-label');

function codexBusy() {
  return launcherBusy || historyBusy;
}

pageHooks.isLauncherBusy = codexBusy;
pageHooks.onFilesMenuOpen = () => closeRoutePicker();
pageHooks.onLauncherBusy = (busy) => {
  if (lastRoutes) renderRoutes(lastRoutes);
  if (busy) closeRoutePicker();
};

// ---- route picker -----------------------------------------------------------------------------

function isRoutePickerOpen() {
  return routePickerBackdrop.classList.contains('open');
}

function enabledRouteOptions() {
  return Array.from(routeMenu.querySelectorAll('.route-option')).filter((option) => !option.disabled);
}

function openRoutePicker() {
  if (routeSelectButton.disabled) return;
  closeFilesMenu();
  routePickerBackdrop.classList.add('open');
  routeMenu.classList.add('open');
  routeSelectButton.classList.add('open');
  routeSelectButton.setAttribute('aria-expanded', 'true');
  const options = enabledRouteOptions();
  const target = options.find((option) => option.classList.contains('active')) || options[0];
  if (target) {
    target.focus({ preventScroll: true });
    target.scrollIntoView({ block: 'nearest' });
  }
}

function closeRoutePicker() {
  const wasOpen = isRoutePickerOpen();
  routePickerBackdrop.classList.remove('open');
  routeMenu.classList.remove('open');
  routeSelectButton.classList.remove('open');
  routeSelectButton.setAttribute('aria-expanded', 'false');
  if (wasOpen) routeSelectButton.focus({ preventScroll: true });
}

routeSelectButton.addEventListener('click', (event) => {
  event.stopPropagation();
  if (isRoutePickerOpen()) closeRoutePicker();
  else openRoutePicker();
});

for (const closer of routePickerBackdrop.querySelectorAll('[data-route-close]')) {
  closer.addEventListener('click', (event) => {
    event.stopPropagation();
    closeRoutePicker();
  });
}

routePickerBackdrop.addEventListener('mousedown', (event) => {
  if (event.target !== routePickerBackdrop) return;
  event.preventDefault();
  event.stopPropagation();
  closeRoutePicker();
});

routeMenu.addEventListener('keydown', (event) => {
  const options = enabledRouteOptions();
  if (!options.length) return;
  const index = options.indexOf(document.activeElement);
  let next = null;
  if (event.key === 'ArrowDown') next = options[(index + 1) % options.length];
  else if (event.key === 'ArrowUp') next = options[(index - 1 + options.length) % options.length];
  else if (event.key === 'Home') next = options[0];
  else if (event.key === 'End') next = options[options.length - 1];
  if (!next) return;
  event.preventDefault();
  next.focus({ preventScroll: true });
  next.scrollIntoView({ block: 'nearest' });
});

function routeProfiles(payload) {
  if (Array.isArray(payload.profiles)) return payload.profiles.filter((p) => p && typeof p === 'object');
  if (Array.isArray(payload.routes)) {
    return payload.routes.map((name) => ({ id: name, name, source: '' }));
  }
  return [];
}

function chooseRoute(option, profileId, event) {
  event.preventDefault();
  event.stopPropagation();
  closeRoutePicker();
  if (codexBusy() || option.classList.contains('active')) return;
  for (const other of routeMenu.querySelectorAll('.route-option')) other.disabled = true;
  send('select-route', { profileId });
}

function renderRoutes(payload) {
  const source = payload && typeof payload === 'object' ? payload : {};
  lastRoutes = source;
  const profiles = routeProfiles(source);
  const currentId = source.currentId == null ? '' : String(source.currentId);
  const officialMode = source.officialMode === true;
  const officialAvailable = source.officialAvailable === true;
  const busy = codexBusy();
  const current = profiles.find((p) => String(p.id) === currentId);

  for (const choice of officialSwitch.querySelectorAll('.official-switch-choice')) {
    const checked = (choice.dataset.loginMode === 'account') === officialMode;
    choice.setAttribute('aria-checked', checked ? 'true' : 'false');
    choice.tabIndex = checked ? 0 : -1;
    choice.disabled = busy;
  }
  officialSwitch.title = officialAvailable ? '切换回已保存的 Codex 官方账号' : '切换到 Codex 官方账号登录';

  const ccSwitch = $('import-ccswitch-btn');
  ccSwitch.hidden = source.ccSwitchImportAvailable !== true;
  ccSwitch.disabled = busy;
  $('reset-api-profiles-btn').disabled = busy;

  routeMenu.textContent = '';
  if (!profiles.length) {
    const empty = document.createElement('div');
    empty.className = 'route-empty';
    empty.textContent = '导入 API 后可在此切换路线';
    routeMenu.appendChild(empty);
    routeSelectLabel.textContent = officialMode ? 'API 暂不可用' : '选择 API 分组';
    routeSelectButton.disabled = true;
    closeRoutePicker();
    return;
  }

  routeSelectButton.disabled = officialMode || busy;
  for (const profile of profiles) {
    const id = profile.id == null ? '' : String(profile.id);
    const active = id === currentId && !officialMode;
    const option = document.createElement('button');
    option.type = 'button';
    option.className = active ? 'route-option active' : 'route-option';
    option.setAttribute('role', 'option');
    option.setAttribute('aria-selected', active ? 'true' : 'false');
    option.dataset.route = id;
    option.disabled = busy;
    const name = document.createElement('span');
    name.className = 'route-option-name';
    name.textContent = profile.name ? String(profile.name) : '未命名 API';
    const check = document.createElement('span');
    check.className = 'route-option-check';
    check.setAttribute('aria-hidden', 'true');
    check.textContent = '✓';
    option.append(name, check);
    option.addEventListener('click', (event) => chooseRoute(option, id, event));
    routeMenu.appendChild(option);
  }

  if (officialMode) routeSelectLabel.textContent = 'API 暂不可用';
  else routeSelectLabel.textContent = current && current.name ? String(current.name) : '选择 API 分组';
  if (officialMode || launcherBusy) closeRoutePicker();
}

// ---- login-mode switch ------------------------------------------------------------------------

for (const choice of officialSwitch.querySelectorAll('.official-switch-choice')) {
  choice.addEventListener('click', (event) => {
    event.stopPropagation();
    if (codexBusy() || choice.disabled || choice.getAttribute('aria-checked') === 'true') return;
    closeRoutePicker();
    send('set-official-mode', { enabled: choice.dataset.loginMode === 'account' });
    for (const other of officialSwitch.querySelectorAll('.official-switch-choice')) {
      other.disabled = true;
      other.setAttribute('aria-checked', other === choice ? 'true' : 'false');
    }
  });
}

officialSwitch.addEventListener('keydown', (event) => {
  if (!['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
  const choices = Array.from(officialSwitch.querySelectorAll('.official-switch-choice'));
  const other = choices.find((choice) => choice !== document.activeElement && choice !== event.target);
  if (!other) return;
  event.preventDefault();
  other.focus();
  other.click();
});

// ---- tiles, buttons, install ------------------------------------------------------------------

Object.assign(actionRules, {
  'import-api': () => {
    if (launcherGateClosed('import-api')) return;
    setStepState('step-import-api', 'running');
    send('import-api', collectForm());
  },
  'reset-api-profiles': (el) => {
    el.disabled = true;
    send('reset-api-profiles', collectForm());
  },
  'install-apple-silicon': () => {
    closeModal('install-codex');
    setStepState('step-install-codex', 'running');
    send('install-apple-silicon', collectForm());
  },
});

pageHooks.localAction = (action) => {
  if (action !== 'open-install-codex') return;
  closeFilesMenu();
  closeRoutePicker();
  openModal('install-codex');
};

// ---- host messages ----------------------------------------------------------------------------

function handOverTopup() {
  for (const backdrop of document.querySelectorAll('.backdrop.open')) {
    if (backdrop.id === 'topup-backdrop') continue;
    const close = backdrop.querySelector('.modal-close');
    if (close) close.click();
  }
  if (!loggedIn) {
    closeModal('topup');
    openTopup();
  } else if (!isModalOpen('topup')) {
    openTopup();
  }
}

Object.assign(hostMessageRules, {
  routes: renderRoutes,
  'history-operation': (msg) => {
    historyBusy = msg.busy === true;
    setLauncherBusy(launcherBusy);
  },
  'navigate-topup': handOverTopup,
});

// ---- closing on outside clicks and Escape -----------------------------------------------------

document.addEventListener('click', (event) => {
  const target = event.target instanceof Node ? event.target : null;
  if (isRoutePickerOpen() && target && !routeSelectButton.contains(target) &&
      !routePickerBackdrop.querySelector('.modal').contains(target)) {
    closeRoutePicker();
  }
});

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  closeModal('install-codex');
  closeRoutePicker();
});
