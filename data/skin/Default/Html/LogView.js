// The job run page. Each log line arrives as a record: runs of text, each with its colour,
// weight and link address, built into elements and text nodes by Records.js (loaded first):
// nothing a record holds is ever read as markup, and only http: and https: addresses become links.
'use strict';

function lineOf(record) {
  const line = document.createElement('div');
  line.className = 'line';
  const span = document.createElement('span');
  for (const part of (record && Array.isArray(record.parts)) ? record.parts : []) span.appendChild(renderRecordPart(part));
  line.appendChild(span);
  showIfMatching(line);
  return line;
}

// One log line; index counts the lines of this run from 1. Old lines are dropped past 1000.
function add(record, index) {
  const log = document.getElementById('log');
  const line = lineOf(record);
  line.setAttribute('data-index', String(index));
  line.firstChild.id = 'log' + (Number(index) + 1);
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
    document.querySelectorAll('#log .line, #runLog .line').forEach((line) => showIfMatching(line, text));
  }
});

// Past runs: the program lists the job's kept runs; a click on one asks for its lines, which
// come in parts and are built like the live ones.
function runText(run) {
  const counts = `成功${Number(run.ok) || 0} 失败${Number(run.fail) || 0} 重复${Number(run.repeat) || 0}`;
  const state = run.end ? String(run.state || '') : '未结束';
  return `${String(run.start || run.id)}  ${state}  ${counts}`;
}
function showHistory(shown) {
  document.getElementById('history').hidden = !shown;
  document.getElementById('log').hidden = shown;
}
function ShowRuns(runs) {
  const list = document.getElementById('runList');
  list.textContent = '';
  for (const run of Array.isArray(runs) ? runs : []) {
    const li = document.createElement('li');
    li.id = 'run-' + String(run.id);
    li.textContent = runText(run);
    list.appendChild(li);
  }
  if (!list.firstChild) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = '还没有保存的运行记录';
    list.appendChild(li);
  }
  document.getElementById('runHead').textContent = '';
  document.getElementById('runLog').textContent = '';
  showHistory(true);
}
function ShowRun(run) {
  document.querySelectorAll('#runList li').forEach((li) => li.classList.toggle('chosen', li.id === 'run-' + String(run.id)));
  let head = `${runText(run)}  ${String(run.name || '')}`;
  if (run.end) head += `  结束于 ${String(run.end)}`;
  if (Number(run.dropped) > 0) head += `（另有${Number(run.dropped)}行没有保存）`;
  document.getElementById('runHead').textContent = head;
  document.getElementById('runLog').textContent = '';
}
function addRunLines(records) {
  const log = document.getElementById('runLog');
  for (const record of Array.isArray(records) ? records : []) log.appendChild(lineOf(record));
}
document.getElementById('HideHistory').addEventListener('click', () => showHistory(false));
