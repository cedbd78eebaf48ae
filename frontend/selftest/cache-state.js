// Module switching must keep every frame's document (no reload) and show exactly one frame,
// the Claude page's, after the switches end on it.
(() => {
  const frames = Object.values(window.__morvelFrames);
  const cached = window.__cacheDocuments || [];
  const same = frames.every((frame, i) => frame.contentDocument === cached[i]);
  const visible = frames.filter((frame) => frame.classList.contains('active'));
  const singleVisible = visible.length === 1;
  const payload = {
    action: 'smoke-cache-state',
    sourceProfile: 'claude',
    passed: same && singleVisible && visible[0].dataset.profile === 'claude',
    switches: 12,
    reloaded: !same,
    singleVisible,
  };
  Promise.resolve()
    .then(() => window.__MORVEL_HOST__.invoke('handle_action', { payload }))
    .catch(() => { /* the runner waits for the result file and reports a missing one */ });
})();
