// ZCode: the setup tiles mark their step before the long operation starts, the reset button
// marks the import tile, and the import summary counts the groups the host wrote.
Object.assign(actionRules, {
  'download-zcode': () => {
    setStepState('step-install-zcode', 'running');
    send('download-zcode', collectForm());
  },
  'import-api': () => {
    setStepState('step-import-api', 'running');
    send('import-api', collectForm());
  },
  'reset-api-profiles': () => {
    // The host answers a signed-out reset with its own failure messages.
    setStepState('step-import-api', 'running');
    send('reset-api-profiles');
  },
});

hostMessageRules['import-complete'] = (msg) => {
  const count = Array.isArray(msg.groups) ? msg.groups.length : 0;
  $('model-config-state').textContent = '已导入 ' + count + ' 组';
};
