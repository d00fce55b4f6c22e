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
// Where the last right click was; null when no menu was asked for in this document (a
// reloaded page must not show a menu the program drew for the page before).
var menuAt = null;
// What had the focus before the menu: it gets it back when the menu closes.
var menuFocus = null;
document.addEventListener('contextmenu', function (e) {
  e.preventDefault();
  var tr = e.target.closest && e.target.closest('tr');
  if (tr && tr.id && tr.id !== 'jobhead' && tr.getAttribute('selectState') !== 'yes') {
    ClearSelect();
    tr.setAttribute('selectState', 'yes');
  }
  menuAt = { x: e.pageX, y: e.pageY };
  menuFocus = document.activeElement;
  document.getElementById('ctxMenu').click();
});
function ShowMenu(items) {
  if (!menuAt) return;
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
  menu.style.display = 'block';
  // Kept inside the column: opened to the left of or above the click when it would be cut.
  var w = menu.offsetWidth, h = menu.offsetHeight;
  var maxX = window.scrollX + document.documentElement.clientWidth - w - 2;
  var maxY = window.scrollY + document.documentElement.clientHeight - h - 2;
  menu.style.left = Math.max(window.scrollX, Math.min(menuAt.x, maxX)) + 'px';
  menu.style.top = Math.max(window.scrollY, Math.min(menuAt.y, maxY)) + 'px';
}
function HideMenu() {
  var open = menuAt !== null;
  menuAt = null;
  var menu = document.getElementById('menu');
  menu.style.display = 'none';
  highlightMenuItem(null);
  if (open && menuFocus && menuFocus.focus && menuFocus.isConnected) menuFocus.focus();
  menuFocus = null;
}
function menuShown() { return document.getElementById('menu').style.display === 'block'; }
function menuItemsShown() {
  return Array.prototype.slice.call(document.querySelectorAll('#menu li[id]:not(.disabled)'));
}
function highlightMenuItem(li) {
  Array.prototype.forEach.call(document.querySelectorAll('#menu li.active'), function (x) { x.classList.remove('active'); });
  if (li) li.classList.add('active');
}
// Keys inside the open menu: Up, Down, Home and End move over the items that can be chosen,
// Enter runs the highlighted one, Escape closes.
document.addEventListener('keydown', function (e) {
  if (!menuShown()) return;
  var items = menuItemsShown();
  var at = items.indexOf(document.querySelector('#menu li.active'));
  var go = function (i) { if (items.length) highlightMenuItem(items[(i + items.length) % items.length]); };
  switch (e.key) {
    case 'ArrowDown': go(at + 1); break;
    case 'ArrowUp': go(at < 0 ? -1 : at - 1); break;
    case 'Home': go(0); break;
    case 'End': go(-1); break;
    case 'Enter':
      if (at >= 0) items[at].click();
      break;
    case 'Escape': HideMenu(); break;
    default: return;
  }
  e.preventDefault();
  e.stopPropagation();
}, true);
document.addEventListener('mouseover', function (e) {
  var li = e.target.closest && e.target.closest('#menu li[id]');
  if (li) highlightMenuItem(li.classList.contains('disabled') ? null : li);
});
window.addEventListener('blur', HideMenu);
document.addEventListener('mousedown', function (e) {
  if (!(e.target.closest && e.target.closest('#menu'))) HideMenu();
});
function keydown(code) {}
// The page file is a template the program fills; the box's hint is set here.
(function () {
  var box = document.getElementById('treeFilter');
  if (box) box.placeholder = '筛选站点和任务';
})();
// The filter box: job rows whose name holds the text stay, with their site rows; a site whose
// name holds it keeps all its jobs.
document.addEventListener('input', function (e) {
  if (!e.target || e.target.id !== 'treeFilter') return;
  var text = e.target.value.trim().toLowerCase();
  var name = function (r) {
    var c = r.querySelector('td.name');
    if (!c) return '';
    var state = c.querySelector('.runstate');
    var t = c.textContent;
    if (state) t = t.slice(0, t.length - state.textContent.length);
    return t.toLowerCase();
  };
  var sites = rows().filter(function (r) { return r.classList.contains('site'); });
  sites.forEach(function (site) {
    var siteHit = !text || name(site).indexOf(text) >= 0;
    var any = false;
    rows().forEach(function (r) {
      if (!r.classList.contains('job') || r.id.indexOf(site.id + '_') !== 0) return;
      var show = siteHit || name(r).indexOf(text) >= 0;
      r.classList.toggle('filtered', !show);
      any = any || show;
    });
    site.classList.toggle('filtered', !(siteHit || any));
  });
});
