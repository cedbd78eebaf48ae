(index) => {
  // Puts one of the user name check's long names into the account pill, for the look of the
  // window to be checked from outside: 0 the numeric e-mail address, 1 the 48-character name.
  const user = document.getElementById('user-value');
  if (index === 0) {
    user.textContent = '123456789@qq.com';
    user.classList.remove('is-empty');
  } else {
    user.textContent = 'morning.rivers.stone@quiet.valley.example.org.cn';
  }
}
