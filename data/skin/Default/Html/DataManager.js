// The collected-data manager: a page of rows drawn from the program's data (every value is
// text), the current cell, and the in-place editor. The program reads and writes the values;
// the editor hands its text over through "CellText" and the hidden "commitCell" button.
'use strict';

var readOnly = [];
var rowCount = 0, colCount = 0;
var editing = null;  // { td, input, row, col, cancelled }

function keydown(code) {}

function cellId(r, c) { return 'c' + r + '_' + c; }

function ShowRows(columns, ro, rows, info) {
  closeEditor(false);
  readOnly = ro;
  rowCount = rows.length;
  colCount = columns.length;
  var grid = document.getElementById('grid');
  var head = grid.tHead, body = grid.tBodies[0];
  head.textContent = '';
  body.textContent = '';
  var tr = document.createElement('tr');
  columns.forEach(function (name) {
    var th = document.createElement('th');
    th.textContent = name;
    tr.appendChild(th);
  });
  head.appendChild(tr);
  rows.forEach(function (row, r) {
    var line = document.createElement('tr');
    row.cells.forEach(function (value, c) {
      var td = document.createElement('td');
      td.id = cellId(r, c);
      td.textContent = row.cut[c] ? value + '…' : value;
      if (row.cut[c]) td.className = 'cut';
      if (ro[c]) td.className += ' ro';
      line.appendChild(td);
    });
    body.appendChild(line);
  });
  document.getElementById('pageInfo').textContent = info;
}

function SelectCell(r, c) {
  document.querySelectorAll('#grid .current').forEach(function (e) { e.classList.remove('current'); });
  var td = document.getElementById(cellId(r, c));
  if (!td) return;
  td.classList.add('current');
  td.parentNode.classList.add('current');
}

function where(td) {
  var m = /^c(\d+)_(\d+)$/.exec(td.id || '');
  return m ? { row: +m[1], col: +m[2] } : null;
}

function commit(row, col, text) {
  document.getElementById('editCell').value = row + '_' + col;
  // Not through the text box: the program may still read it for the cell chosen before.
  document.getElementById('editText').value = text;
  document.getElementById('commitCell').click();
}

function closeEditor(save) {
  if (!editing) return;
  var e = editing;
  editing = null;
  var text = e.input.value;
  e.input.remove();
  e.td.textContent = e.shown;
  if (save && !e.cancelled) commit(e.row, e.col, text);
}

function openEditor(td) {
  var at = where(td);
  if (!at || readOnly[at.col]) return;
  if (td.classList.contains('cut')) {  // a long value is edited in the text box
    document.getElementById('CellText').focus();
    return;
  }
  closeEditor(true);
  var input = document.createElement('input');
  input.type = 'text';
  editing = { td: td, input: input, row: at.row, col: at.col, cancelled: false, shown: td.textContent };
  input.value = td.textContent;
  td.textContent = '';
  td.appendChild(input);
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
  input.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter') { ev.preventDefault(); closeEditor(true); }
    else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); editing.cancelled = true; closeEditor(false); }
    else if (ev.key === 'Tab') {
      ev.preventDefault();
      var r = at.row, c = at.col;
      closeEditor(true);
      // Next cell: Ctrl the same column one row down, Shift the column before, else the next.
      do {
        if (ev.ctrlKey) r = (r + 1) % rowCount;
        else if (ev.shiftKey) { c--; if (c < 0) { c = colCount - 1; r = (r - 1 + rowCount) % rowCount; } }
        else { c++; if (c >= colCount) { c = 0; r = (r + 1) % rowCount; } }
      } while (readOnly[c] && !ev.ctrlKey);
      var next = document.getElementById(cellId(r, c));
      if (next) { next.click(); openEditor(next); }
    }
  });
  input.addEventListener('blur', function () { if (editing && editing.input === input) closeEditor(true); });
}

document.getElementById('grid').addEventListener('dblclick', function (ev) {
  var td = ev.target.closest && ev.target.closest('td');
  if (td) openEditor(td);
});
document.getElementById('grid').addEventListener('mousedown', function (ev) {
  if (ev.target.closest && ev.target.closest('th')) closeEditor(false);
});
