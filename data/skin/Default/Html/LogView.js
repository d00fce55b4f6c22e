// The job run page. Each log line arrives as a record: runs of text, each with its colour,
// weight and link address. The line is built from elements and text nodes here; nothing a
// record holds is ever read as markup, and only http: and https: addresses become links.
'use strict';

function linkAddress(address) {
  if (typeof address !== 'string' || address === '') return '';
  try {
    const url = new URL(address, document.baseURI);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch {
    return '';
  }
}

function renderPart(part) {
  if (part.br) return document.createElement('br');
  let node = document.createTextNode(String(part.text || ''));
  const href = linkAddress(part.link);
  if (href) {
    const a = document.createElement('a');
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.appendChild(node);
    node = a;
  }
  if (part.strong) {
    const b = document.createElement('strong');
    b.appendChild(node);
    node = b;
  }
  if (part.color) {
    const span = document.createElement('span');
    span.style.color = String(part.color);
    span.appendChild(node);
    node = span;
  }
  return node;
}

// One log line; index counts the lines of this run from 1. Old lines are dropped past 1000.
function add(record, index) {
  const log = document.getElementById('log');
  const line = document.createElement('div');
  line.className = 'line';
  line.setAttribute('data-index', String(index));
  const span = document.createElement('span');
  span.id = 'log' + (Number(index) + 1);
  for (const part of (record && Array.isArray(record.parts)) ? record.parts : []) span.appendChild(renderPart(part));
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
