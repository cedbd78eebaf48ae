// ---- Claude page: the three long operations, the import count, the route details ------------
let apiOperationBusy = false;
let installationBusy = false;
let launchBusy = false;

const OPERATION_ACTIONS = ['import-api', 'reset-api-profiles', 'start-codex', 'restart-codex', 'install-online', 'logout'];

function claudeBusy() {
  return apiOperationBusy || installationBusy || launchBusy;
}

pageHooks.isLauncherBusy = () => launcherBusy || claudeBusy();
pageHooks.keepProgress = claudeBusy;

function updateOperationControls() {
  const busy = pageHooks.isLauncherBusy();
  for (const el of document.querySelectorAll('[data-action]')) {
    if (el.id === 'launch-button') continue;  // the window chrome draws it from the same busy test
    if (OPERATION_ACTIONS.includes(el.dataset.action)) el.disabled = busy;
  }
  $('reset-api-profiles-btn').textContent = apiOperationBusy ? '处理中…' : '删除 API';
  if (typeof drawLaunchButton === 'function') drawLaunchButton();
}
pageHooks.onLauncherBusy = updateOperationControls;

// The page's only start and restart control is the template's round launch button, drawn from
// images: it shows its own pending look, title ("正在启动/正在重启 Claude") and runtime text, so
// the flag only gates the other controls here.
function setLaunchBusy(busy) {
  launchBusy = !!busy;
  updateOperationControls();
}

function renderImportStatus(count) {
  let n = Math.trunc(Number(count));
  if (!Number.isFinite(n) || n < 0) n = 0;
  $('api-import-state').textContent = n !== 0 ? '已导入 ' + n + ' 条路线' : '未导入';
}

// A long operation starts on the page at the click: its flag first, then its step.
function startOperation(action, setFlag, tileId) {
  if (claudeBusy()) return;
  setFlag();
  updateOperationControls();
  setStepState(tileId, 'running');
  send(action, collectForm());
}

Object.assign(actionRules, {
  'install-online': () => startOperation('install-online', () => { installationBusy = true; }, 'step-install-codex'),
  'import-api': () => startOperation('import-api', () => { apiOperationBusy = true; }, 'step-import-api'),
  'reset-api-profiles': () => {
    if (claudeBusy()) return;
    if (!loggedIn) {
      openModal('login');
      showToast('请先登录后再删除并导入 API', true);
      return;
    }
    startOperation('reset-api-profiles', () => { apiOperationBusy = true; }, 'step-import-api');
  },
});

// Every start or restart goes out through send(), whether the round launch button or another
// control sent it; the page marks it here once, just before it leaves.
pageHooks.beforeSend = (action) => {
  if (action !== MODULE.launchAction && action !== MODULE.restartAction) return;
  const restart = action === MODULE.restartAction;
  setLaunchBusy(true);
  setupProgressFailed = false;
  setStatus(restart ? '正在重启 Claude…' : '正在打开 Claude…');
  setSetupProgress(true, restart ? '正在重启 Claude' : '正在打开 Claude', 0, '正在等待 Claude 窗口', true);
};

pageHooks.localAction = (action) => {
  if (action !== 'open-route-details') return;
  closeFilesMenu();
  openModal('route-details');
};

Object.assign(hostMessageRules, {
  'install-operation': (msg) => {
    installationBusy = msg.busy === true;
    updateOperationControls();
  },
  'api-operation': (msg) => {
    apiOperationBusy = msg.busy === true;
    updateOperationControls();
  },
  'launch-operation': (msg) => setLaunchBusy(msg.busy === true),
  // The shell's bracket closes after the module's own closing message: nothing runs any more.
  'launcher-operation': (msg) => {
    if (msg.busy !== true) {
      apiOperationBusy = false;
      installationBusy = false;
      launchBusy = false;
    }
    setLauncherBusy(msg.busy === true);
  },
  'import-status': (msg) => renderImportStatus(msg.importedCount),
});

renderImportStatus(0);
