// The publish module managers and the random-value dialog: the functions the program calls.
// Values are set by the program as values; nothing here builds markup from them.
'use strict';

const byId = (id) => document.getElementById(id);

// A short "saved" note beside the buttons, gone after a few seconds.
let tipTimer = 0;
function ShowSaveTip() {
  const tip = byId('saveTip');
  if (!tip) return;
  tip.textContent = '模块已保存';
  tip.hidden = false;
  clearTimeout(tipTimer);
  tipTimer = setTimeout(() => { tip.hidden = true; }, 3000);
}

function FieldErrorsShown(ids) { const el = byId(ids[0]); if (el && el.focus) el.focus(); }

function keydown(code) {
  if (Number(code) === 67) document.execCommand('copy');
  else if (Number(code) === 86) document.execCommand('paste');
  else if (Number(code) === 88) document.execCommand('cut');
  else if (Number(code) === 90) document.execCommand('undo');
}

// The rows of the HTTP request tool's buttons, shown when the program offers the tool.
function ShowToolRows(flag) {
  for (const id of ['rowLoginTool', 'rowArticleTool']) {
    const row = byId(id);
    if (row) row.hidden = Number(flag) !== 1;
  }
}
