// The script of the small dialog and start pages: the key hook the program calls and
// focusing a field once the program has filled it.
'use strict';

function keydown(code) {}

function FocusField(id) {
  const el = document.getElementById(id);
  if (el) el.focus();
}

// A question with three answers: 是 / 否 / 取消.
function YesNoCancel() {
  document.getElementById('btnOk').textContent = '是';
  document.getElementById('btnNo').hidden = false;
}

// Enter in a one-line field is the dialog's OK button (a text area keeps its line breaks).
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || e.isComposing || e.ctrlKey || e.altKey) return;
  const tag = e.target && e.target.tagName;
  if (tag === 'TEXTAREA' || tag === 'BUTTON' || tag === 'SELECT') return;
  const ok = document.getElementById('btnOk');
  if (!ok) return;
  e.preventDefault();
  ok.click();
});
