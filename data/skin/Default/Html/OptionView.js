// The options page: the save notice the program shows after saving, and why a save failed.
'use strict';

function ShowSaveTip() {
  const tip = document.getElementById('saveTip');
  tip.style.visibility = 'visible';
  setTimeout(() => { tip.style.visibility = 'hidden'; }, 3000);
}

// Why the values were not saved; an empty text clears it.
function ShowNote(text) {
  document.getElementById('saveNote').textContent = String(text || '');
}

function keydown(code) {}
