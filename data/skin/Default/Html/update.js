// The update dialog: the program sends the dialog's whole state as JSON in the data-state
// attribute of #dlg; this script only draws it. Everything in it is text: it is set with
// textContent and value, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  td.title = text;
  return td;
}

function render(s) {
  $('status').textContent = s.status || '';
  $('step').textContent = s.step || '';
  const rows = (s.rows || []).map((r) => {
    const tr = document.createElement('tr');
    tr.append(cell(r[0] || ''), cell(r[1] || ''), cell(r[2] || ''));
    return tr;
  });
  $('rows').replaceChildren(...rows);
  $('listBox').classList.toggle('disabled', !s.listEnabled);
  $('tip').value = s.tip || '';

  const up = s.upgrade || {};
  $('btnUpgrade').textContent = up.text || '升级';
  $('btnUpgrade').disabled = !up.enabled;
  const cancel = s.cancel || {};
  $('btnCancel').textContent = cancel.text || '取消';
  $('btnCancel').disabled = cancel.enabled === false;

  const p = s.progress || {};
  $('progressBox').hidden = !p.shown;
  $('progress').max = Math.max(1, Number(p.max) || 1);
  $('progress').value = Math.max(0, Number(p.value) || 0);
  $('progressText').textContent = p.text || '';

  const n = s.notice || {};
  $('notice').hidden = !n.text;
  $('notice').textContent = n.text || '';
  $('notice').classList.toggle('error', !!n.error);

  // Only a local address of the collector becomes a link.
  const local = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\]|[a-z0-9-]+\.localhost)(:\d+)?\//;
  const address = typeof s.collector === 'string' && local.test(s.collector) ? s.collector : '';
  $('done').hidden = !address;
  $('collector').textContent = address;
  if (address) $('collector').href = address;
  else $('collector').removeAttribute('href');
}

function apply() {
  const text = $('dlg').dataset.state;
  if (!text) return;
  let state;
  try { state = JSON.parse(text); } catch { return; }
  render(state);
}

// Ctrl+C/V/X/Z are handed back to the page by the program; nothing of ours to do with them.
function keydown(code) {}

new MutationObserver(apply).observe($('dlg'), { attributes: true, attributeFilter: ['data-state'] });
apply();
