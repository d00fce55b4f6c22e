// The related keyword dialog: the keywords found and the collection log, both plain text.
'use strict';

const byId = (id) => document.getElementById(id);

function append(id, line) {
  const el = byId(id);
  el.value += String(line) + '\r\n';
  el.scrollTop = el.scrollHeight;
}

function AddFound(keyword) { append('found', keyword); }
function AddLog(line) { append('log', line); }

// While collecting: OK off, stop and pause on; the pause button says what it will do.
function SetRunning(running, paused) {
  byId('Save').disabled = !!running;
  byId('stopBtn').disabled = !running;
  byId('pauseBtn').disabled = !running;
  byId('pauseBtn').textContent = paused ? '继续采集' : '暂停采集';
}

function keydown(code) { if (Number(code) === 67) document.execCommand('copy'); }
