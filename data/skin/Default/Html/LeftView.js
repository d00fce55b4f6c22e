// The tree page (站点规则): selection, folding, the context menu and the scroll position the
// program reads back. The page itself is built by the program from the templates; every
// value in it is escaped there.
'use strict';

function rows() { return Array.from(document.getElementById('jobtable').rows); }
function ClearSelect() { rows().forEach(function (r) { r.removeAttribute('selectState'); }); }
function SelectOne(i) { var r = rows()[i]; if (r) r.setAttribute('selectState', 'yes'); }
function GetPageScroll() { return document.documentElement.scrollTop || document.body.scrollTop || 0; }
function SetPageScroll(n) { window.scrollTo(0, n); document.getElementById('pageScroll').value = n; }
window.addEventListener('scroll', function () { document.getElementById('pageScroll').value = GetPageScroll(); });
// Shows or hides the job rows of a site row and swaps its folder picture.
function treetable_toggleRow(id, depth, animate) {
  var row = document.getElementById(id);
  if (!row || !row.classList.contains('site')) return;
  var img = row.querySelector('.foldimg'), mark = row.querySelector('.fold');
  var open = img.getAttribute('src') === 'folder_green.png';
  img.setAttribute('src', open ? 'folder.png' : 'folder_green.png');
  mark.textContent = open ? '\u25B8' : '\u25BE';
  rows().forEach(function (r) {
    if (r.classList.contains('job') && r.id.indexOf(id + '_') === 0) r.style.display = open ? 'none' : '';
  });
}
document.addEventListener('click', function (e) {
  if (e.target.classList && e.target.classList.contains('fold')) {
    treetable_toggleRow(e.target.closest('tr').id, -1, 1);
    return;
  }
  var tr = e.target.closest && e.target.closest('tr');
  if (!tr || !tr.id || tr.id === 'jobhead' || tr.closest('table').id !== 'jobtable') return;
  if (!e.ctrlKey) ClearSelect();
  if (e.ctrlKey && tr.getAttribute('selectState') === 'yes') tr.removeAttribute('selectState');
  else tr.setAttribute('selectState', 'yes');
}, true);
document.addEventListener('mouseover', function (e) {
  var tr = e.target.closest && e.target.closest('tr');
  document.getElementById('hoverRow').value = tr && tr.id ? tr.id : '';
}, true);
// The context menu: the program is asked for its items (a click on "ctxMenu") and calls
// ShowMenu with them; a click on an item ("cmd<id>") reaches the program as a click on li.
var menuAt = { x: 0, y: 0 };
document.addEventListener('contextmenu', function (e) {
  e.preventDefault();
  var tr = e.target.closest && e.target.closest('tr');
  if (tr && tr.id && tr.id !== 'jobhead' && tr.getAttribute('selectState') !== 'yes') {
    ClearSelect();
    tr.setAttribute('selectState', 'yes');
  }
  menuAt = { x: e.pageX, y: e.pageY };
  document.getElementById('ctxMenu').click();
});
function ShowMenu(items) {
  var menu = document.getElementById('menu');
  menu.textContent = '';
  items.forEach(function (item) {
    var li = document.createElement('li');
    if (item.sep) li.className = 'sep';
    else {
      li.id = 'cmd' + item.id;
      li.textContent = item.text;
      li.className = (item.enabled ? '' : 'disabled') + (item.def ? ' default' : '');
    }
    menu.appendChild(li);
  });
  menu.style.left = menuAt.x + 'px';
  menu.style.top = menuAt.y + 'px';
  menu.style.display = 'block';
}
function HideMenu() { document.getElementById('menu').style.display = 'none'; }
document.addEventListener('mousedown', function (e) {
  if (!(e.target.closest && e.target.closest('#menu'))) HideMenu();
});
function keydown(code) {}
