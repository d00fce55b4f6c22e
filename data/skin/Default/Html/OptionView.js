// The options page: the save notice the program shows after saving.
'use strict';

function ShowSaveTip() {
  const tip = document.getElementById('saveTip');
  tip.style.visibility = 'visible';
  setTimeout(() => { tip.style.visibility = 'hidden'; }, 3000);
}

function keydown(code) {}
