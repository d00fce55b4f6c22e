// The job run page. Each log line arrives as a record: runs of text, each with its colour,
// weight and link address, built into elements and text nodes by Records.js (loaded first):
// nothing a record holds is ever read as markup, and only http: and https: addresses become links.
'use strict';

// One log line; index counts the lines of this run from 1. Old lines are dropped past 1000.
function add(record, index) {
  const log = document.getElementById('log');
  const line = document.createElement('div');
  line.className = 'line';
  line.setAttribute('data-index', String(index));
  const span = document.createElement('span');
  span.id = 'log' + (Number(index) + 1);
  for (const part of (record && Array.isArray(record.parts)) ? record.parts : []) span.appendChild(renderRecordPart(part));
  line.appendChild(span);
  showIfMatching(line);
  log.appendChild(line);
  while (log.childNodes.length > 1000) log.removeChild(log.firstChild);
  const bottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
  if (bottom) window.scrollTo(0, document.body.scrollHeight);
}

function keydown(code) { if (code == 67) document.execCommand('copy'); }

// The filter box: only lines holding its text are shown (lines that come later too).
function filterText() {
  const box = document.getElementById('logFilter');
  return box ? box.value.trim().toLowerCase() : '';
}
function showIfMatching(line, text = filterText()) {
  line.style.display = !text || line.textContent.toLowerCase().includes(text) ? '' : 'none';
}
document.addEventListener('input', (e) => {
  if (e.target && e.target.id === 'logFilter') {
    const text = filterText();
    document.querySelectorAll('#log .line').forEach((line) => showIfMatching(line, text));
  }
});
