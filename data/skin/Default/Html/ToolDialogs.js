// The HTTP request tool and the link extractor: the functions the program calls. Values are
// set by the program as values and attributes, never as markup.
'use strict';

const byId = (id) => document.getElementById(id);

// 0: the post and the cookie line; 1: the cookie line only.
function ShowMode(mode) {
  for (const row of document.querySelectorAll('.post-only')) row.hidden = Number(mode) === 1;
}

// The capture link is there once the program started the proxy.
function ShowCaptureLink(flag) { const row = byId('rowCaptureLink'); if (row) row.hidden = Number(flag) !== 1; }

function FieldErrorsShown(ids) { const el = byId(ids[0]); if (el && el.focus) el.focus(); }

function keydown(code) {
  if (Number(code) === 67) document.execCommand('copy');
  else if (Number(code) === 86) document.execCommand('paste');
  else if (Number(code) === 88) document.execCommand('cut');
  else if (Number(code) === 90) document.execCommand('undo');
}

// Enter in the address field acts as its button.
for (const [field, button] of [['address', 'browse']]) {
  const el = byId(field);
  if (el) el.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); byId(button).click(); } });
}
