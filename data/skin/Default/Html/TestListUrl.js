// The list test dialog: list pages as root nodes, the links found on each as their children.
// The program adds the nodes; selecting, copying, opening and exporting happen here. Every
// address is set as text.
'use strict';

const byId = (id) => document.getElementById(id);
let dots = 1;
let timer = null;
let statusText = '';

function note(text) { byId('note').textContent = text; }

// The status line; with `running` it gets a growing row of dots every half second.
function SetStatus(text, color, running) {
  const el = byId('status');
  statusText = String(text);
  el.style.color = String(color || '');
  if (timer) { clearInterval(timer); timer = null; }
  byId('stopTest').disabled = !running;
  el.textContent = statusText;
  if (running) {
    dots = 1;
    el.textContent = statusText + '。';
    timer = setInterval(() => {
      dots = dots === 6 ? 1 : dots + 1;
      el.textContent = statusText + '。'.repeat(dots);
    }, 500);
  }
}

function Clear() { byId('tree').textContent = ''; }

function addNode(parent, id, text, root) {
  const node = document.createElement('div');
  node.className = root ? 'node root' : 'node';
  node.id = id;
  node.textContent = String(text);
  parent.appendChild(node);
  return node;
}

// The list pages, in order.
function AddRoots(addresses) {
  const tree = byId('tree');
  let r = tree.querySelectorAll('.box').length;
  for (const address of addresses) {
    const box = document.createElement('div');
    box.className = 'box';
    addNode(box, 'n' + r, address, true);
    const kids = document.createElement('div');
    kids.className = 'kids';
    kids.id = 'kids' + r;
    box.appendChild(kids);
    tree.appendChild(box);
    r++;
  }
}

// The links of list page r (only those not shown before); the page is marked done.
function AddLinks(r, links) {
  const root = byId('n' + r);
  const kids = byId('kids' + r);
  if (!root || !kids) return;
  let c = kids.childNodes.length;
  for (const link of links) addNode(kids, 'n' + r + '_' + (c++), link, false);
  root.classList.add('done');
}

function selected() { return document.querySelector('#tree .node.sel'); }

byId('tree').addEventListener('click', (e) => {
  const node = e.target.closest('.node');
  if (!node) return;
  const old = selected();
  if (old) old.classList.remove('sel');
  node.classList.add('sel');
});

function roots() { return [...document.querySelectorAll('#tree .node.root')]; }
function children(root) { return [...byId('kids' + root.id.slice(1)).querySelectorAll('.node')]; }

// The lines as a text file: UTF-8 with a byte order mark, CR LF line ends.
function download(lines) {
  const text = '\ufeff' + lines.map((l) => l + '\r\n').join('');
  const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = '未命名.txt';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function exportAll() {
  const lines = [];
  for (const root of roots()) {
    lines.push(root.textContent);
    for (const kid of children(root)) lines.push(kid.textContent);
  }
  download(lines);
  note('共导出网址数:' + lines.length + '!');
}

function exportRoot() {
  const lines = roots().map((r) => r.textContent);
  download(lines);
  note('共导出根节点网址数:' + lines.length + '!');
}

function exportChild() {
  const lines = [];
  for (const root of roots()) for (const kid of children(root)) lines.push(kid.textContent);
  download(lines);
  note('共导出一级节点网址数:' + lines.length + '!');
}

async function copyUrl() {
  const node = selected();
  if (!node) return;
  const text = node.textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  note('复制' + text + '成功到剪贴板');
}

function browseUrl() {
  const node = selected();
  if (!node) return;
  try {
    const url = new URL(node.textContent);
    if (url.protocol === 'http:' || url.protocol === 'https:') window.open(url.href, '_blank', 'noopener,noreferrer');
  } catch {
    note('不是网页地址：' + node.textContent);
  }
}

byId('exportAll').addEventListener('click', exportAll);
byId('exportRoot').addEventListener('click', exportRoot);
byId('exportChild').addEventListener('click', exportChild);
byId('copyUrl').addEventListener('click', copyUrl);
byId('browseUrl').addEventListener('click', browseUrl);
byId('clearTree').addEventListener('click', Clear);

function keydown(code) { if (Number(code) === 67) copyUrl(); }
