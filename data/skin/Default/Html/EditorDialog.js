// The job editor's dialogs: the functions the program calls. Texts are set as text.
'use strict';

const byId = (id) => document.getElementById(id);

function HideRow(flag, id) { const el = byId(id); if (el) el.style.display = Number(flag) === 1 ? '' : 'none'; }

// A short note under the buttons (a value the program refused, a missing choice).
function ShowNote(text) { const el = byId('note'); if (el) el.textContent = text; }

// Marks the part of the address editor that holds the item: 1 single addresses, 2 a range,
// 3 an address file. Every part stays usable.
function ShowConfig(n, count) {
  for (let i = 1; i <= Number(count); i++) {
    const tab = byId('panel' + i);
    if (tab) tab.classList.toggle('on', i === Number(n));
  }
}

// The rewrite rule's help address as a link; only web addresses become one.
function ShowMoreHelp(address) {
  const box = byId('morehelp');
  box.textContent = '';
  let url;
  try { url = new URL(String(address)); } catch { return; }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
  const a = document.createElement('a');
  a.href = url.href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.textContent = '\u00a0查看相关帮助？';
  box.appendChild(a);
}

// 1 for each parameter the rewrite rule does not use: its field cannot be edited.
function IsReadOnly(...flags) {
  flags.forEach((flag, i) => {
    const el = byId('param' + (i + 1));
    if (el) el.readOnly = Number(flag) === 1;
  });
}

// The file name row of the chooser, for a file to be written.
function ShowSaveName(flag) { const el = byId('saveRow'); if (el) el.hidden = Number(flag) !== 1; }

function FieldErrorsShown(ids) { const el = byId(ids[0]); if (el && el.focus) el.focus(); }

function keydown(code) {
  if (Number(code) === 67) document.execCommand('copy');
  else if (Number(code) === 86) document.execCommand('paste');
  else if (Number(code) === 88) document.execCommand('cut');
  else if (Number(code) === 90) document.execCommand('undo');
}
