async (check) => {
  // The account pill must show each of these names whole: at most two lines, inside its box,
  // clear of the balance beside it, never cut with an ellipsis. In a 460-wide window the
  // 48-character name must take exactly two lines at a readable size.
  const LONG_NAME = 'morning.rivers.stone@quiet.valley.example.org.cn';
  const NAMES = [
    '晨曦',
    '123456789@qq.com',
    LONG_NAME,
    '这是一个用于检查完整显示的超长中文用户名',
    'W'.repeat(68),
    '数据工程师👩\u200d💻测试账号jose\u0301.garcia@example.com',
  ];
  const BALANCE = '$49.5231';
  const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const user = document.getElementById('user-value');
  const balance = document.getElementById('balance-value');
  const saved = { user: user.textContent, balance: balance.textContent, empty: user.classList.contains('is-empty') };
  user.classList.remove('is-empty');
  balance.textContent = BALANCE;

  function measure(name) {
    const style = getComputedStyle(user);
    const box = user.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(user);
    const rects = Array.from(range.getClientRects());
    const lines = new Set(rects.map((r) => Math.round(r.top))).size;
    const left = box.left + parseFloat(style.paddingLeft);
    const right = box.right - parseFloat(style.paddingRight);
    const font = parseFloat(style.fontSize);
    const readable = window.innerWidth !== 460 || name !== LONG_NAME || (lines === 2 && font >= 12);
    const inside = rects.every((r) => r.left >= left - 1 && r.right <= right + 1 &&
      r.top >= box.top && r.bottom <= box.bottom + 0.5);
    const ok = readable && user.textContent === name && lines <= 2 && inside &&
      box.right < balance.getBoundingClientRect().left && user.scrollWidth <= user.clientWidth + 1 &&
      style.textOverflow !== 'ellipsis';
    return { name, ok, lines, font, width: box.width };
  }

  const results = [];
  try {
    for (const name of NAMES) {
      // A balance message of the host rewrites the card: what it showed is what the card goes
      // back to in the end, and the name is measured again.
      let result;
      for (let attempt = 0; attempt < 3; attempt += 1) {
        balance.textContent = BALANCE;
        user.textContent = name;
        await twoFrames();
        // Measuring again: the card's own fitting gets two more frames to catch up.
        if (attempt > 0) await twoFrames();
        result = measure(name);
        const userChanged = user.textContent !== name;
        const balanceChanged = balance.textContent !== BALANCE;
        if (userChanged) Object.assign(saved, { user: user.textContent, empty: user.classList.contains('is-empty') });
        if (balanceChanged) saved.balance = balance.textContent;
        if (!userChanged && !balanceChanged) break;
        user.classList.remove('is-empty');
      }
      results.push(result);
    }
  } finally {
    user.textContent = saved.user;
    user.classList.toggle('is-empty', saved.empty);
    balance.textContent = saved.balance;
    await twoFrames();
  }
  const record = { ok: results.every((r) => r.ok), width: window.innerWidth, checks: NAMES.length, results };
  window.chrome.webview.postMessage({ action: 'smoke-account-state', check, ...record });
}
