// The job editor page: its sections and the show/hide functions the program calls. Values are
// written and read by the program; what came from outside is set as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const show = (el, on) => { if (el) el.style.display = on ? '' : 'none'; };
const showAll = (selector, on) => document.querySelectorAll(selector).forEach((e) => show(e, on));

// Panel n of a group: 5 the main sections, 4 the label sub-panels.
function ShowConfig(n, count) {
  if (Number(count) === 4) {
    for (let i = 1; i <= 4; i++) {
      $('sub' + i).classList.toggle('on', i === Number(n));
      $('tab3' + i).classList.toggle('on', i === Number(n));
    }
    return;
  }
  for (let i = 1; i <= 5; i++) {
    $('config' + i).classList.toggle('on', i === Number(n));
    $('tab' + i).classList.toggle('on', i === Number(n));
  }
}

function SetFocus(id) { const el = $(id); if (el) el.focus(); }
function HideByHand(flag) { showAll('.byhand', Number(flag) === 1); showAll('.area', Number(flag) !== 1); }
function ShowKeyWords() { document.body.classList.add('keyword'); }
function HideRow(flag, id) { show($(id), Number(flag) === 1); }
function HideMultiPageSplit(type) { show($('rowMultiPageSplit'), Number(type) === 2); }
function HideContent(type) { for (let i = 0; i < 3; i++) showAll('.ct' + i, Number(type) === i); }
function HideTestContent(flag) { show($('rowTestContent'), Number(flag) === 1); }
// 0 no login, 1 login with the account, 2 login with stored cookies.
function HideLoginUI(mode) {
  showAll('.login-account', Number(mode) === 1);
  showAll('.login-cookies', Number(mode) === 2);
}
function HideLocalFileUI(hide) { showAll('table.local tr', !hide || hide === 'false'); }
function HideParamUI(flag) { showAll('.params', Number(flag) === 1); }
function HideDbPublish(enabled, type) { showAll('table.db tr', Number(enabled) === 1); if (Number(enabled) === 1) HideDbPublishType(type); }
// 0 a database file (ACCESS), otherwise a server.
function HideDbPublishType(type) { showAll('.db-file', Number(type) === 0); showAll('.db-server', Number(type) !== 0); }
function HideLocalPublish(flag) { HideLocalFileUI(Number(flag) !== 1); }
function HideAutoFtp(flag) { showAll('table.ftp tr', Number(flag) === 1); }
function SetBtnEnable(id, flag) { const b = $(id); if (b) b.disabled = Number(flag) !== 1; }
function SetBtnText(id, text) { const b = $(id); if (b) b.textContent = text; }

function ShowSaveTip() {
  const tip = $('saveTip');
  tip.style.visibility = 'visible';
  setTimeout(() => { tip.style.visibility = 'hidden'; }, 3000);
}

// A result of the program shown as text (network answers, test results, counts).
function ShowText(id, text) {
  const el = $(id);
  if (!el) return;
  if ('value' in el && el.tagName !== 'DIV' && el.tagName !== 'SPAN' && el.tagName !== 'PRE') el.value = text;
  else el.textContent = text;
}

// The content test's result: a line record (values are text).
function ShowTestResult(record) { renderRecord($('testResult'), record); }
// The fetched page below the result (shown sandboxed by the program), or hidden.
function ShowTestPage(on) { $('rowTestPage').classList.toggle('hidden-row', !on); }

// The plan status: off, or the next start and the last run.
function ShowPlanStatus(off, next, last) {
  const box = $('planStatus');
  box.textContent = '';
  const strong = document.createElement('strong');
  if (off) strong.textContent = '关闭';
  else {
    strong.append('下次启动时间：' + next, document.createElement('br'), '上次运行时间：' + (last || '无运行记录'));
  }
  box.appendChild(strong);
}

// Brings the first field with an error into view: its section (and label panel) first.
function FieldErrorsShown(ids) {
  const el = $(ids[0]) || document.getElementsByName(ids[0])[0];
  if (!el) return;
  const config = el.closest('.config');
  if (config) ShowConfig(config.id.replace('config', ''), 5);
  const sub = el.closest('.sub-panel');
  if (sub) ShowConfig(sub.id.replace('sub', ''), 4);
  el.scrollIntoView({ block: 'center' });
  if (el.focus) el.focus();
}

function keydown(code) {
  if (Number(code) === 67) document.execCommand('copy');
  else if (Number(code) === 86) document.execCommand('paste');
  else if (Number(code) === 88) document.execCommand('cut');
  else if (Number(code) === 90) document.execCommand('undo');
}

// Tabs switch on the page itself; the program keeps no state of them.
document.addEventListener('click', (e) => {
  const tab = e.target.closest && e.target.closest('[data-config]');
  if (tab) ShowConfig(tab.dataset.config, 5);
  const sub = e.target.closest && e.target.closest('[data-sub]');
  if (sub) ShowConfig(sub.dataset.sub, 4);
});

// The "select all" box of the tag filter table.
$('infotableckall').addEventListener('click', (e) => {
  document.getElementsByName('infotableck').forEach((box) => { box.checked = e.target.checked; });
});
document.getElementsByName('infotableck').forEach((box) => box.addEventListener('click', () => {
  const all = [...document.getElementsByName('infotableck')];
  $('infotableckall').checked = all.every((b) => b.checked);
}));

ShowConfig(1, 5);
ShowConfig(1, 4);
