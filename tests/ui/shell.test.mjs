// Browser tests of the web UI: starts the UI test host (the real shell plus a test page with
// C++ handlers), drives headless chromium against it and checks the page bridge, the tab
// strip, the filters and the server's security checks over real HTTP.
// Usage: node shell.test.mjs <ui_test_host> <build folder>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import assert from 'node:assert/strict';
import { POLICY, startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const [hostProgram, buildDir] = process.argv.slice(2);
if (!hostProgram || !buildDir) {
  console.error('usage: node shell.test.mjs <ui_test_host> <build folder>');
  process.exit(2);
}

// ---------------------------------------------------------------- the host and the browser

// The host program, and the browser once the host is ready.
const { cpp, ready: address, context, check, finish } = await startUiTest();
const base = new URL(address);
const token = base.searchParams.get('token');
const port = Number(base.port);
const self = base.host;  // the run's own host name (r<random>.localhost) and port

const until = (what, fn, ms = 8000) => untilFor(what, fn, ms, 50);

async function waitEvent(text) {
  const seen = [];
  await until(`event "${text}"`, async () => {
    seen.push(...(await cpp('events')));
    return seen.some((e) => e.startsWith(text));
  });
  return seen;
}

const page = await context.newPage();
const frameOf = (id) => page.frameLocator(`#page-${id}`);
const activeTab = () => cpp('tabs').then((t) => t.find((x) => x.active));

try {
  await check('shell loads with menus, toolbar and the start page', async () => {
    await page.goto(address);
    assert.match(address, /^http:\/\/r[0-9a-f]{16}\.localhost:\d+\/\?token=[0-9a-f]{32}$/);
    assert.equal(new URL(page.url()).pathname, '/Html/Shell.html');  // token moved into a cookie
    assert.equal(new URL(page.url()).host, self);
    await until('caption', async () => (await page.title()) === 'Rizede V0.1.0');
    const menus = await page.locator('#menubar .menu').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
    assert.deepEqual(menus, ['文件(F)', '视图(V)', '工具(T)', '帮助(H)']);
    assert.deepEqual(await page.locator('#toolbar .tool').allTextContents(),
      ['新建站点', '新建规则', '编辑规则', '开始', '暂停', '停止']);
    assert.equal(await page.locator('#menubar [data-cmd="9500"].disabled').count(), 1);
    assert.equal(await page.locator('#menubar [data-cmd="10007"].disabled').count(), 0);
    // The module managers and the tools are in the tools menu.
    for (const id of [32796, 32803, 32795, 32799])
      assert.equal(await page.locator(`#menubar [data-cmd="${id}"]`).count(), 1, `command ${id}`);
    await until('start tab', async () => (await page.locator('.tab .tab-text').allTextContents()).join() === '最新动态');
    await frameOf((await activeTab()).page).locator('#heading').waitFor();
  });

  let testPage = 0;
  await check('a page opened from C++ gets a tab and its document-complete step runs', async () => {
    testPage = await cpp('open', 1, 'job1', '编辑规则---测试');
    assert.ok(testPage > 0);
    assert.equal(await cpp('wait-ready', testPage), true);
    await waitEvent('complete /Html/TestPage.html');
    assert.equal((await activeTab()).page, testPage);
    await until('active tab drawn', async () => (await page.locator(`.tab.active[data-page="${testPage}"]`).count()) === 1);
    // Written by the C++ document-complete step, seen in the browser; the shell marks the
    // frame complete only after that.
    await untilComplete(page, `#page-${testPage}`);
    assert.equal(await frameOf(testPage).locator('#txtName').inputValue(), 'filled by C++');
  });

  await check('elements are read and written from C++', async () => {
    const f = frameOf(testPage);
    await f.locator('#txtName').fill('typed in the browser');
    assert.equal(await cpp('get-value', testPage, 'txtName'), 'typed in the browser');
    assert.equal(await cpp('get-value', testPage, 'otherName'), 'by name');  // by name
    assert.equal(await cpp('get-value', testPage, 'nothing'), '');
    // Writes are not waited for; the browser shows them a moment later.
    await cpp('set-value', testPage, 'txtName', '中文 & "quotes"');
    await until('value written', async () => (await f.locator('#txtName').inputValue()) === '中文 & "quotes"');

    await cpp('set-checked', testPage, 'chkA', 1);
    await until('checked', async () => f.locator('#chkA').isChecked());
    assert.equal(await cpp('get-checked', testPage, 'chkA'), 1);
    await cpp('set-checked', testPage, 'chkA', 2);
    assert.equal(await cpp('get-checked', testPage, 'chkA'), 2);  // indeterminate

    assert.equal(await cpp('get-radio', testPage, 'grp'), -1);
    await cpp('set-radio', testPage, 'grp', 2);
    assert.equal(await cpp('get-radio', testPage, 'grp'), 2);
    await f.locator('input[name=grp]').nth(1).check();
    assert.equal(await cpp('get-radio', testPage, 'grp'), 1);

    assert.deepEqual(await cpp('get-options', testPage, 'selColor'),
      { options: [['红', 'red'], ['绿', 'green']], selected: 0 });
    await cpp('set-options', testPage, 'selEmpty', [['a', '1'], ['b', '2'], ['c', '3']], 1);
    assert.deepEqual(await cpp('get-options', testPage, 'selEmpty'),
      { options: [['a', '1'], ['b', '2'], ['c', '3']], selected: 1 });
    await cpp('set-options', testPage, 'selEmpty', [['x', '9']], 5);  // index beyond the list
    assert.deepEqual(await cpp('get-options', testPage, 'selEmpty'), { options: [['x', '9']], selected: -1 });

    assert.equal(await cpp('get-attr', testPage, 'btnHello', 'title'), 'old');
    await cpp('set-title', testPage, 'btnHello', '新标题');
    await until('title attribute', async () => (await f.locator('#btnHello').getAttribute('title')) === '新标题');
    assert.equal(await cpp('get-attr', testPage, 'btnHello', 'missing'), '');

    assert.equal(await cpp('get-inner', testPage, 'box'), '<b>bold</b> text');
    // Text stays text, markup included.
    await cpp('set-text', testPage, 'box', '<i id="it">new</i>');
    await until('text set', async () => (await f.locator('#box').textContent()) === '<i id="it">new</i>');
    assert.equal(await f.locator('#it').count(), 0);
    assert.match(await cpp('doc-html', testPage), /^<html[^>]*>[\s\S]*&lt;i id="it"&gt;new&lt;\/i&gt;[\s\S]*<\/html>$/);
    assert.equal(await cpp('row-index', testPage, 'tbl', 'r1'), 1);
    assert.equal(await cpp('row-index', testPage, 'tbl', 'rX'), -1);
    assert.deepEqual(await cpp('at-point', testPage, 2, 2), { tag: 'div', id: 'at' });

    // The page's own functions are called with plain values; nothing is evaluated.
    await cpp('invoke', testPage, 'SetLastKey', ['from C++', { n: 1, s: "it's" }]);
    await until('function ran', async () => (await f.locator('#lastKey').textContent()) === 'from C++|{"n":1,"s":"it\'s"}');
    await cpp('invoke', testPage, 'Fails');  // silent
    await cpp('invoke', testPage, 'noSuchFunction');  // silent
    await cpp('invoke', testPage, "SetLastKey('x');//", ['y']);  // not a name: nothing runs
    await cpp('invoke', testPage, 'SetLastKey', ['after']);
    await until('calls in order', async () => (await f.locator('#lastKey').textContent()) === 'after');
  });

  await check('forms: loaded in one message, read back in one, errors shown at their fields', async () => {
    const f = frameOf(testPage);
    const options = [['http://a.example/<1,3,0,1>', 'http://a.example/<1,3,0,1>'], ['#FILE#/x.txt', '#FILE#/x.txt']];
    await cpp('load-form', testPage, [
      { el: 'fText', kind: 'value', value: '中文 "引号" <b>&amp;</b>' },
      { el: 'fArea', kind: 'value', value: '第一行\r\n第二行' },
      { el: 'fBox', kind: 'box', value: 1 },
      { el: 'fRadio', kind: 'radio', value: 2 },
      { el: 'fList', kind: 'list', value: { options, selected: 1 } },
      { el: 'fPick', kind: 'pick', value: { text: 'big5', options: [] } },
      { el: 'fPairs', kind: 'pairs', value: { options: [['新闻', '7'], ['体育', '9']], selected: 0 } },
      { el: 'fNumber', kind: 'value', value: '300' },
    ]);
    await until('form filled', async () => (await f.locator('#fText').inputValue()) === '中文 "引号" <b>&amp;</b>');
    assert.equal(await f.locator('#formArea b').count(), 0, 'values are text, never markup');
    assert.equal(await f.locator('#fBox').isChecked(), true);
    assert.equal(await f.locator('input[name=fRadio]').nth(2).isChecked(), true);
    assert.equal(await f.locator('#fPick').inputValue(), 'big5', 'a value the list lacks is kept');
    const fields = [['fText', 'value'], ['fArea', 'value'], ['fBox', 'box'], ['fRadio', 'radio'], ['fList', 'list'],
      ['fPick', 'pick'], ['fPairs', 'pairs'], ['fNumber', 'value', true]];
    let read = await cpp('read-form', testPage, fields);
    assert.equal(read.ok, true, read.message);
    assert.deepEqual(read.values, ['中文 "引号" <b>&amp;</b>', '第一行\r\n第二行', 1, 2, { options, selected: 1 },
      { text: 'big5', options: [] }, { options: [['新闻', '7'], ['体育', '9']], selected: 0 }, '300']);

    // What the user changes comes back; a number field holding text is shown at its field.
    await f.locator('#fText').fill('改过');
    await f.locator('#fBox').uncheck();
    await f.locator('input[name=fRadio]').nth(0).check();
    await f.locator('#fPick').selectOption('gbk');
    await f.locator('#fNumber').fill('30x');
    read = await cpp('read-form', testPage, fields);
    assert.equal(read.ok, false);
    assert.deepEqual(Object.keys(read.fields), ['fNumber']);
    await cpp('field-errors', testPage, Object.entries(read.fields));
    await f.locator('.rz-field-error', { hasText: '请填写整数' }).waitFor();
    assert.equal(await f.locator('#fNumber').evaluate((e) => e.nextElementSibling.textContent), '请填写整数');
    await f.locator('#fNumber').fill('30');
    read = await cpp('read-form', testPage, fields);
    assert.equal(read.ok, true);
    assert.deepEqual([read.values[0], read.values[2], read.values[3], read.values[5].text, read.values[7]],
      ['改过', 0, 0, 'gbk', '30']);
    await cpp('field-errors', testPage, []);
    await until('errors cleared', async () => (await f.locator('.rz-field-error').count()) === 0);

    // A field the page lacks fails the whole read, naming it.
    read = await cpp('read-form', testPage, [['fText', 'value'], ['noSuchField', 'value']]);
    assert.equal(read.ok, false);
    assert.match(read.message, /noSuchField/);
  });

  await check('page events reach the C++ handlers', async () => {
    const f = frameOf(testPage);
    await cpp('events');
    await f.locator('#btnHello').click();
    await waitEvent('click btnHello');
    await f.locator('#cell2').click();
    await waitEvent('click td cell2');
    await f.locator('#txtOther').click();
    await waitEvent('click by name otherName');
    await f.locator('#selColor').selectOption('green');
    await waitEvent('change selColor value=green');  // the handler read the page back
    await f.locator('#dbl').dblclick();
    await waitEvent('dblclick dbl');
    await f.locator('#hoverMe').hover();
    await waitEvent('mouseover hoverMe');
    await f.locator('#plain').click();
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!(await cpp('events')).some((e) => e.includes('after end marker')));
  });

  await check('Ctrl+C/V/X/Z go to the page keydown through C++; other keys pass', async () => {
    const f = frameOf(testPage);
    const input = f.locator('#txtName');
    await input.fill('abc');
    await input.focus();
    for (const [key, code] of [['c', 67], ['v', 86], ['x', 88], ['z', 90]]) {
      await cpp('invoke', testPage, 'SetLastKey', ['']);
      await page.keyboard.press(`Control+${key}`);
      await until(`keydown ${code}`, async () => (await f.locator('#lastKey').textContent()) === String(code));
    }
    assert.equal(await input.inputValue(), 'abc');  // Ctrl+X did not cut by itself
    await cpp('invoke', testPage, 'SetLastKey', ['none']);
    await until('reset', async () => (await f.locator('#lastKey').textContent()) === 'none');
    await page.keyboard.press('Control+a');
    await page.keyboard.type('q');
    assert.equal(await input.inputValue(), 'q');  // Ctrl+A selected all: it passed through
    assert.equal(await f.locator('#lastKey').textContent(), 'none');
  });

  await check('menus from the keyboard: arrows move over the items, Enter runs one, Escape gives the focus back', async () => {
    const f = frameOf(testPage);
    const open = page.locator('#menubar .menu.open');
    const active = () => open.locator('.menu-item.active').getAttribute('data-cmd');
    const choosable = () => open.locator('.menu-item:not(.disabled)').evaluateAll((els) => els.map((e) => e.dataset.cmd));
    const focusedInPage = (id) => f.locator(`#${id}`).evaluate((e) => e.ownerDocument.activeElement === e && e.ownerDocument.hasFocus());
    await f.locator('#txtOther').fill('');
    await f.locator('#txtOther').focus();
    // Alt and the menu's letter, pressed inside a page.
    await page.keyboard.press('Alt+v');
    await until('view menu open', async () => (await open.count()) === 1 && (await open.getAttribute('data-key')) === 'V');
    const ids = await choosable();
    assert.ok(ids.length >= 2, ids.join());
    assert.equal(await active(), ids[0]);
    for (const [key, want] of [['ArrowDown', ids[1]], ['End', ids.at(-1)], ['ArrowDown', ids[0]], ['ArrowUp', ids.at(-1)],
      ['Home', ids[0]]]) {
      await page.keyboard.press(key);
      assert.equal(await active(), want, key);
    }
    await page.keyboard.press('ArrowRight');
    await until('next menu', async () => (await open.getAttribute('data-key')) === 'T');
    await page.keyboard.press('ArrowLeft');
    await until('back', async () => (await open.getAttribute('data-key')) === 'V');
    await page.keyboard.press('Escape');
    await until('closed', async () => (await open.count()) === 0);
    assert.ok(await focusedInPage('txtOther'), 'the focus is back in the page field');
    // The page saw none of the menu's keys; typing goes on in its field.
    await page.keyboard.type('k');
    assert.equal(await f.locator('#txtOther').inputValue(), 'k');

    // Enter runs the highlighted item (the toolbar switch) and the focus goes back.
    for (const shown of [false, true]) {
      await page.keyboard.press('Alt+v');
      await until('view menu open', async () => (await open.count()) === 1);
      for (let i = 0; i < 10 && (await active()) !== '32784'; i++) await page.keyboard.press('ArrowDown');
      assert.equal(await active(), '32784');
      await page.keyboard.press('Enter');
      await until(shown ? 'toolbar shown' : 'toolbar hidden', async () => (await page.locator('#toolbar').isVisible()) === shown);
      assert.equal(await open.count(), 0);
      assert.ok(await focusedInPage('txtOther'));
    }

    // Opened by a click: Down highlights the first item; Escape gives the focus back to the page.
    await f.locator('#txtName').focus();
    await page.locator('#menubar .menu', { hasText: '帮助' }).click();
    assert.equal(await open.locator('.menu-item.active').count(), 0);
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), (await choosable())[0]);
    await page.keyboard.press('Escape');
    await until('closed', async () => (await open.count()) === 0);
    assert.ok(await focusedInPage('txtName'));
  });

  await check('the browser menu shows only on edit boxes and result areas', async () => {
    const f = page.frame({ name: `page${testPage}` });
    const prevented = (sel) => f.evaluate((s) => {
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector(s).dispatchEvent(ev);
      return ev.defaultPrevented;
    }, sel);
    assert.equal(await prevented('#plain'), true);
    assert.equal(await prevented('#box'), true);
    assert.equal(await prevented('#txtName'), false);
    assert.equal(await prevented('#testResult'), false);
  });

  await check('tabs: one per key and kind, activate, close glyph, double click, start page stays', async () => {
    assert.equal(await cpp('open', 1, 'job1', 'again'), testPage);  // same key and kind
    const options = await cpp('options');
    assert.equal(await cpp('options'), options);
    let tabs = await cpp('tabs');
    assert.deepEqual(tabs.map((t) => t.title), ['最新动态', '编辑规则---测试', '选项']);
    assert.equal(tabs.filter((t) => t.key === '1000' && t.kind === 3).length, 1);

    // Clicking an inactive tab activates it.
    await page.locator(`.tab[data-page="${testPage}"]`).click({ position: { x: 40, y: 13 } });
    await until('activated by click', async () => (await activeTab()).page === testPage);
    await until('shown', async () => page.locator(`#page-${testPage}`).isVisible());
    assert.equal(await page.locator(`#page-${options}`).isVisible(), false);

    // A title set from C++ shows on the tab.
    await cpp('set-page-title', testPage, '[运行中]测试');
    await until('title', async () => (await page.locator(`.tab[data-page="${testPage}"] .tab-text`).textContent()) === '[运行中]测试');

    // Width sharing: six tabs in a 500 px strip are (500 - 120) / 6 = 63 px wide.
    for (const k of ['a', 'b', 'c']) await cpp('open', 4, k, '编辑数据库---' + k);
    await until('six tabs drawn', async () => (await page.locator('.tab').count()) === 6);
    await page.evaluate(() => { document.getElementById('tabbar').style.width = '500px'; window.dispatchEvent(new Event('resize')); });
    const widths = await page.locator('.tab').evaluateAll((els) => els.map((e) => e.offsetWidth));
    assert.deepEqual(widths, [63, 63, 63, 63, 63, 63]);
    await page.evaluate(() => { document.getElementById('tabbar').style.width = ''; window.dispatchEvent(new Event('resize')); });
    const strip = await page.locator('#tabbar').evaluate((e) => e.clientWidth);
    const shared = 6 * 150 > strip - 120 ? Math.floor((strip - 120) / 6) : 150;
    assert.deepEqual(await page.locator('.tab').evaluateAll((els) => els.map((e) => e.offsetWidth)), Array(6).fill(shared));

    // The close glyph of the active closable tab sends a close request; the page closes itself
    // and the tab to its left becomes active.
    tabs = await cpp('tabs');
    const last = tabs[tabs.length - 1];
    assert.equal(last.active, true);
    await page.locator(`.tab[data-page="${last.page}"]`).click({ position: { x: 150 - 12, y: 12 } });
    await until('closed by glyph', async () => (await cpp('tabs')).length === 5);
    assert.equal((await activeTab()).page, tabs[tabs.length - 2].page);
    await until('tab removed', async () => (await page.locator(`.tab[data-page="${last.page}"]`).count()) === 0);

    // A double click is a close request too.
    const victim = tabs[3].page;
    await page.locator(`.tab[data-page="${victim}"]`).dblclick({ position: { x: 40, y: 13 } });
    await until('closed by double click', async () => !(await cpp('tabs')).some((t) => t.page === victim));

    // The start page: no close request from its glyph area, and closing it does nothing.
    const start = tabs[0].page;
    await page.locator(`.tab[data-page="${start}"]`).click({ position: { x: 150 - 12, y: 12 } });
    await until('start active', async () => (await activeTab()).page === start);
    await page.locator(`.tab[data-page="${start}"]`).click({ position: { x: 150 - 12, y: 12 } });
    await page.locator(`.tab[data-page="${start}"]`).dblclick({ position: { x: 40, y: 13 } });
    await cpp('close-current');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await cpp('tabs'))[0].page, start);
    assert.equal((await activeTab()).page, start);
  });

  await check('menu commands: view toggles, outside addresses, About box overlay', async () => {
    await page.locator('#menubar .menu', { hasText: '视图' }).click();
    await page.locator('#menubar [data-cmd="32784"]').click();
    await until('toolbar hidden', async () => !(await page.locator('#toolbar').isVisible()));
    assert.equal((await cpp('ui')).commands['32784'].checked, false);
    await page.locator('#menubar .menu', { hasText: '视图' }).click();
    await page.locator('#menubar [data-cmd="32784"]').click();
    await until('toolbar shown', async () => page.locator('#toolbar').isVisible());

    await page.locator('#menubar .menu', { hasText: '帮助' }).click();
    await page.locator('#menubar [data-cmd="32773"]').click();
    await until('help opened', async () => (await cpp('opened')).some((u) => u === '/Html/Help.html'));

    await page.locator('#menubar .menu', { hasText: '帮助' }).click();
    await page.locator('#menubar [data-cmd="57664"]').click();
    const dialog = page.locator('#overlays .dialog');
    await dialog.waitFor();
    const about = page.frameLocator('#overlays iframe');
    await until('about filled', async () => (await about.locator('#product').textContent()) === 'Rizede');
    assert.equal(await about.locator('#version').textContent(), 'V0.1.0');
    await about.locator('#btnOk').click();
    await until('about closed', async () => (await page.locator('#overlays .dialog').count()) === 0);
  });

  await check('an outside page is never framed, only linked; addresses that are not http: or https: are not loaded', async () => {
    // An outside site on another loopback port: the page view shows its address as a link
    // and nothing is fetched from it.
    let fetched = 0;
    const outside = http.createServer((req, res) => {
      fetched++;
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<p id="p">static</p><script>document.getElementById("p").textContent = "script ran";</script>');
    });
    await new Promise((r) => outside.listen(0, '127.0.0.1', r));
    try {
      const id = await cpp('open', 4, 'outside', '编辑数据库---outside');
      assert.equal(await cpp('wait-ready', id), true);
      const url = `http://127.0.0.1:${outside.address().port}/news.html`;
      assert.equal(await cpp('navigate', id, url), url);
      const link = frameOf(id).locator('#address');
      await until('outside address shown', async () => (await link.count()) === 1 && (await link.textContent()) === url);
      assert.equal(await link.getAttribute('href'), url);
      assert.equal(await link.getAttribute('target'), '_blank');
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(fetched, 0);
      // Other schemes are not loaded: the page keeps its address.
      for (const bad of ['javascript:parent.document.title="owned"', 'data:text/html,<b>x</b>', 'file:///etc/passwd'])
        assert.equal(await cpp('navigate', id, bad), url, bad);
      assert.notEqual(await page.title(), 'owned');
      // Back to a page of ours.
      assert.equal(await cpp('navigate', id, '/Html/TestPage.html'), '/Html/TestPage.html');
      await frameOf(id).locator('#txtName').waitFor();
      await cpp('close-current');
    } finally {
      outside.close();
    }
  });

  await check('cookies planted by other local sites do not lock the user out', async () => {
    // Another local server, on another port, sets cookies of our name for every path and
    // for the whole localhost domain: all of them that reach us are compared, none shadows ours.
    const other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<script>
        for (const c of ['rz_token_${port}=planted; path=/Html', 'rz_token_${port}=planted; path=/',
                         'rz_token_${port}=planted; path=/; domain=localhost', 'rz_token_${port}=planted; path=/bridge'])
          document.cookie = c;
        document.title = 'planted';
      </script>`);
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    try {
      const evil = await context.newPage();
      for (const name of ['127.0.0.1', 'localhost', 'evil.localhost']) {
        await evil.goto(`http://${name}:${other.address().port}/`);
        await until('planted', async () => (await evil.title()) === 'planted');
      }
      await evil.close();
      const names = (await context.cookies()).filter((c) => c.name === `rz_token_${port}`);
      assert.ok(names.some((c) => c.value === 'planted'));
      // Ours is only ever sent to the run's own host name.
      for (const c of names.filter((c) => c.value === token)) assert.equal(c.domain, base.hostname);
      await page.goto(address);
      await until('shell back', async () => (await page.locator('.tab').count()) === (await cpp('tabs')).length);
      await page.reload();
      await until('shell after reload', async () => (await page.locator('.tab').count()) === (await cpp('tabs')).length);
      // The bridge is live: a value written from C++ is read back through the browser.
      await cpp('set-value', testPage, 'txtName', 'after planting');
      await until('read back', async () => (await cpp('get-value', testPage, 'txtName')) === 'after planting');
    } finally {
      other.close();
    }
  });

  await check('the start address under 127.0.0.1 sends the browser on to the host name of the run', async () => {
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${port}/?token=${token}`);
    await until('moved', async () => new URL(other.url()).host === self && new URL(other.url()).pathname === '/Html/Shell.html');
    await other.close();
  });

  await check('screenshot of the shell', async () => {
    await cpp('open', 1, 'job1', 'x');
    const file = path.join(buildDir, 'ui-shell.png');
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 1000);
    console.log(`     written to ${file}`);
  });

  await check('a reloaded shell rebuilds tabs and what C++ wrote into the pages', async () => {
    await cpp('set-value', testPage, 'txtName', 'kept across reloads');
    const before = (await cpp('tabs')).map((t) => t.title);
    await cpp('events');
    await page.reload();
    await until('tabs back', async () => (await page.locator('.tab .tab-text').allTextContents()).join() === before.join());
    await until('value replayed', async () => (await frameOf(testPage).locator('#txtName').inputValue()) === 'kept across reloads');
    assert.equal((await cpp('events')).filter((e) => e.startsWith('complete')).length, 0);  // not filled again
  });

  await check('a second browser tab takes over; the first one goes quiet', async () => {
    const second = await context.newPage();
    await second.goto(`http://${self}/Html/Shell.html`);  // the cookie is enough now
    await until('first told', async () => (await page.locator('#notice').isVisible()));
    await until('second has tabs', async () => (await second.locator('.tab').count()) === (await cpp('tabs')).length);
    await second.close();
  });
} finally {
  // ------------------------------------------------------------- security over real HTTP
  await check('security: foreign Host, foreign Origin, missing token and traversal are refused', async () => {
    const cookie = `rz_token_${port}=${token}`;
    const get = (p, headers = {}) => new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, path: p, method: 'GET', headers: { Host: self, Cookie: cookie, ...headers } }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      });
      req.on('error', reject);
      req.end();
    });
    const ok = await get('/Html/Shell.html');
    assert.equal(ok.status, 200);
    for (const [h, v] of [['x-frame-options', 'SAMEORIGIN'], ['content-security-policy', POLICY],
                          ['x-content-type-options', 'nosniff'], ['referrer-policy', 'same-origin']])
      assert.equal(ok.headers[h], v);
    assert.equal((await get('/Html/Shell.html', { Host: 'evil.example' })).status, 400);
    assert.equal((await get('/Html/Shell.html', { Host: `rebind.example:${port}` })).status, 400);
    assert.equal((await get('/Html/Shell.html', { Origin: 'http://evil.example' })).status, 403);
    const refused = await get('/Html/Shell.html', { Cookie: '' });
    assert.equal(refused.status, 401);
    // The refusal says how to get the address with its token.
    assert.match(refused.body, /此地址缺少访问口令/);
    assert.match(refused.body, /\?token=/);
    assert.equal((await get('/Html/Shell.html', { Cookie: `rz_token_${port}=0000` })).status, 401);
    assert.equal((await get('/?token=wrong', { Cookie: '' })).status, 401);
    // The token in the query counts on the start address only.
    assert.equal((await get(`/Html/Shell.html?token=${token}`, { Cookie: '' })).status, 401);
    assert.equal((await get(`/Html/Shell.html?token=${token}`)).status, 401);
    assert.equal((await get(`/TabBar/x.png?x=1&token=${token}`, { Cookie: '' })).status, 401);
    assert.equal((await get(`/?token=${token}`, { Cookie: '' })).status, 302);
    // Under a plain loopback name there is no session: the cookie is not looked at there.
    assert.equal((await get('/Html/Shell.html', { Host: `127.0.0.1:${port}` })).status, 401);
    assert.equal((await get('/Html/Shell.html', { Host: `localhost:${port}` })).status, 401);
    const denied = await get('/Html/Shell.html', { Cookie: '' });
    assert.equal(denied.headers['x-frame-options'], 'SAMEORIGIN');  // refusals carry them too
    for (const p of ['/Html/../../theme.ini', '/Html/%2e%2e/%2e%2e/theme.ini', '/Html/..%2f..%2ftheme.ini',
                     '/TabBar/../Html/Shell.html', '/Html/%5c..%5c..%5ctheme.ini', '/Html//etc/passwd',
                     '/Html/escape-link.txt', '/Html/%00Shell.html']) {
      const r = await get(p);
      assert.notEqual(r.status, 200, p);
      assert.ok(!r.body.includes('DefaultDir'), p);
    }
    // The WebSocket: foreign Origin, no Origin, no token all refused; our own accepted.
    const upgrade = (headers, target = '/bridge') => new Promise((resolve) => {
      const all = { Host: self, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Cookie: cookie, Origin: `http://${self}`, ...headers };
      for (const k of Object.keys(all)) if (all[k] === undefined) delete all[k];
      const req = http.request({ host: '127.0.0.1', port, path: target, headers: all });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve(101); });
      req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', () => resolve('closed'));
      req.setTimeout(3000, () => { req.destroy(); resolve('timeout'); });
      req.end();
    });
    assert.notEqual(await upgrade({ Origin: 'http://evil.example' }), 101);
    assert.notEqual(await upgrade({ Origin: undefined }), 101);
    assert.notEqual(await upgrade({ Cookie: '' }), 101);
    assert.notEqual(await upgrade({ Host: 'evil.example' }), 101);
    assert.notEqual(await upgrade({ Cookie: '' }, `/bridge?token=${token}`), 101);
    assert.equal(await upgrade({}), 101);
    const log = await cpp('log');
    for (const check of ['ValidateHostHeader', 'ValidateOrigin', 'ValidateToken', 'ResolvePagePath'])
      assert.ok(log.some((l) => l.startsWith('ui: refused 127.0.0.1:') && l.includes(`: ${check}: `)), check);
  });

  await finish();
}
