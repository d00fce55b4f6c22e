// Rule tests in the job editor: the content test (values as text, a multi-page article, the
// fetched page only in a sandboxed preview, the stored rule untouched) and the list test dialog
// (its tree, a double click handing an address to the content test, an export whose addresses
// hold characters GBK cannot hold coming back byte for byte), also on a hostile site whose
// markup must neither render nor run.
// Usage: node ruletest.test.mjs <rule_test_host>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const { cpp, ready: address, context, check, finish } = await startUiTest();
const site = await cpp('site');
const hit = `//${site.hostport}/hit/`;

const until = (what, fn, ms = 30000) => untilFor(what, fn, ms, 100);

const page = await context.newPage();
const refusals = [];
page.on('console', (m) => {
  const where = m.location().url || '';
  if (/Content Security Policy/i.test(m.text()) && where.includes('/Html/')) refusals.push(`${where}: ${m.text()}`);
});
const frame = (id) => page.frameLocator(`#page-${id}`);
// A page the program opened, once it has filled it and listens to it: a field filled in before
// would be overwritten and a click go unheard.
const opened = async (id) => {
  await untilComplete(page, `#page-${id}`);
  return frame(id);
};

async function contentTest(editor, url) {
  const f = frame(editor);
  await f.locator('#tab3').click();
  await f.locator('#tab32').click();
  await f.locator('#testPageUrl').fill(url);
  // The last test's result goes first, so the wait below cannot take it for this one.
  await f.locator('#testResult').evaluate((el) => { el.textContent = ''; });
  await f.locator('#testBtn').click();
  await until('content test result', async () => {
    const t = await f.locator('#testResult').textContent();
    return t && !t.startsWith('正在采集内容') ? t : null;
  });
  return f;
}

async function listDialog(editor, wait = true) {
  const f = frame(editor);
  await f.locator('#tab2').click();
  await f.locator('#TestUrlList').click();
  const id = await until('list test dialog', async () => cpp('list-dialog', editor));
  const d = frame(id);
  if (wait) await finished(d);
  return { id, d };
}
const finished = (d) => until('list test finished', async () => ((await d.locator('#status').textContent()) || '').startsWith('采集网址完成'));

// Elements the result may hold: the ones the page makes itself.
async function ownElementsOnly(locator) {
  const tags = await locator.locator('*').evaluateAll((els) => [...new Set(els.map((e) => e.tagName.toLowerCase()))]);
  assert.deepEqual(tags.filter((t) => !['span', 'strong', 'br', 'a'].includes(t)), [], 'elements made from text');
}

try {
  await page.goto(address);
  await page.frameLocator('#left iframe').locator('#jobtable').waitFor();
  const editor = await cpp('edit', 'j1', '/list_<1,2,0,1>.html');
  await opened(editor);

  await check('content test: labels as text, the multi-page notice, the page in a sandboxed preview', async () => {
    const f = await contentTest(editor, site.url + '/a/2.html');
    const text = await f.locator('#testResult').textContent();
    assert.ok(text.includes('此页面包含多个分页'), text);
    assert.ok(text.includes(`${site.url}/a/2.html${site.url}/a/2_2.html`), text);
    assert.ok(text.includes('【标题】：Two'), text);
    assert.ok(text.includes('【内容】：part one|part two'), text);
    const preview = f.locator('#testPage iframe');
    assert.equal(await preview.getAttribute('sandbox'), '');
    assert.ok((await preview.getAttribute('src')).startsWith('/preview/'));
    assert.ok(await f.locator('#rowTestPage').isVisible());
  });

  await check('content test: a tag in a value is shown as text', async () => {
    const f = await contentTest(editor, site.url + '/a/1.html');
    const text = await f.locator('#testResult').textContent();
    assert.ok(text.includes('【内容】：正文<b>一</b>'), text);
    await ownElementsOnly(f.locator('#testResult'));
  });

  await check('content test: a page that fails says so', async () => {
    const f = await contentTest(editor, site.url + '/a/none.html');
    const text = await f.locator('#testResult').textContent();
    assert.ok(text.includes('/a/none.html'), text);
    assert.equal(await f.locator('#testPage iframe').count(), 0);
    assert.ok(!(await f.locator('#rowTestPage').isVisible()));
  });

  await check('hostile article: values are text, nothing renders or runs', async () => {
    const f = await contentTest(editor, site.url + '/evil.html');
    const text = await f.locator('#testResult').textContent();
    assert.ok(text.includes(`【标题】：<img src=${hit}img-title onerror="fetch('${hit}js-title')"><script>`), text);
    await ownElementsOnly(f.locator('#testResult'));
    assert.equal(await f.locator('#testResult a').count(), 0);
    // The page itself only sandboxed: no script, no same origin.
    // Shown after the result text: waited for, not read at once.
    await until('preview frame', async () => page.frames().some((fr) => fr.url().includes('/preview/')));
    assert.equal(await f.locator('#testPage iframe').getAttribute('sandbox'), '');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await cpp('hits'), []);
  });

  await check('the tests leave the stored rule as it was', async () => {
    const stored = await cpp('stored-rule', 'j1');
    assert.equal(stored.testPageUrl, '');
    assert.equal(stored.labels, 2);
  });

  await check('list test dialog: the tree, a link found twice shown once, the summary', async () => {
    const { d } = await listDialog(editor);
    const roots = await d.locator('.node.root').allTextContents();
    assert.deepEqual(roots, [site.url + '/list_1.html', site.url + '/list_2.html']);
    const kids0 = await d.locator('#kids0 .node').allTextContents();
    const kids1 = await d.locator('#kids1 .node').allTextContents();
    assert.deepEqual(kids0, [site.url + '/a/1.html', site.url + '/a/\u{20000}-\u{1F600}-\uD55C.html', site.url + '/a/2.html']);
    assert.deepEqual(kids1, [site.url + '/a/3.html']);
    assert.equal(await d.locator('.node.root.done').count(), 2);
    assert.equal(await d.locator('#status').textContent(), '采集网址完成！共采集到根节点2条，共采集到一级节点4条');
  });

  await check('list test export: UTF-8 with a byte order mark, characters outside GBK byte for byte', async () => {
    const id = await cpp('list-dialog', editor);
    const d = frame(id);
    const [download] = await Promise.all([page.waitForEvent('download'), d.locator('#exportAll').click()]);
    const bytes = fs.readFileSync(await download.path());
    const lines = [site.url + '/list_1.html', site.url + '/a/1.html', site.url + '/a/\u{20000}-\u{1F600}-\uD55C.html',
                   site.url + '/a/2.html', site.url + '/list_2.html', site.url + '/a/3.html'];
    const expected = Buffer.concat([Buffer.from([0xEF, 0xBB, 0xBF]), Buffer.from(lines.map((l) => l + '\r\n').join(''), 'utf8')]);
    assert.ok(bytes.equals(expected), `export:\n${bytes.toString('hex')}\nexpected:\n${expected.toString('hex')}`);
    assert.ok(bytes.includes(Buffer.from([0xF0, 0xA0, 0x80, 0x80])));
    assert.equal(await d.locator('#note').textContent(), '共导出网址数:6!');
    const [roots] = await Promise.all([page.waitForEvent('download'), d.locator('#exportRoot').click()]);
    assert.equal(fs.readFileSync(await roots.path(), 'utf8'), '\ufeff' + site.url + '/list_1.html\r\n' + site.url + '/list_2.html\r\n');
  });

  await check('list test: a double click hands the address to the content test', async () => {
    const id = await cpp('list-dialog', editor);
    await frame(id).locator('#kids1 .node').first().dblclick();
    await until('dialog closed', async () => (await cpp('list-dialog', editor)) === 0);
    // The editor is written after the dialog has gone.
    await until('address handed over', async () => (await frame(editor).locator('#testPageUrl').inputValue()) === site.url + '/a/3.html');
    assert.equal((await cpp('stored-rule', 'j1')).testPageUrl, '');
  });

  await check('hostile list page: addresses are text in the tree, nothing runs', async () => {
    const evil = await cpp('edit', 'j2', '/evil_list.html');
    await opened(evil);
    const { d } = await listDialog(evil);
    const kids = await d.locator('#kids0 .node').allTextContents();
    assert.ok(kids.some((k) => k.includes('/evil/1.html?q="<b>x</b>') || k.includes('/evil/1.html?q=')), kids.join('\n'));
    assert.ok(kids.some((k) => k.includes('/evil/3.html?<script')), kids.join('\n'));
    const tags = await d.locator('#tree *').evaluateAll((els) => [...new Set(els.map((e) => e.tagName.toLowerCase()))]);
    assert.deepEqual(tags, ['div']);
    await d.locator('#Cancel').click();
    await until('dialog closed', async () => (await cpp('list-dialog', evil)) === 0);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await cpp('hits'), []);
  });

  await check('list test: stopped half-way, it ends after the page it reads', async () => {
    const slow = await cpp('edit', 'j3', '/slow_<1,6,0,1>.html');
    await opened(slow);
    const { d } = await listDialog(slow, false);
    await until('the status line animated in red', async () => /^正在采集网址中。+$/.test(await d.locator('#status').textContent()) &&
      (await d.locator('#status').evaluate((el) => el.style.color)) === 'red');
    await until('first page read', async () => (await d.locator('.node.root.done').count()) >= 1);
    await d.locator('#stopTest').click();
    await finished(d);
    const done = await d.locator('.node.root.done').count();
    assert.ok(done < 6, `${done} pages read after the stop`);
    assert.equal(await d.locator('.node.root').count(), 6);
    assert.ok(await d.locator('#stopTest').isDisabled());
    assert.equal(await d.locator('#status').textContent(), `采集网址完成！共采集到根节点6条，共采集到一级节点${done}条`);
    await d.locator('#Cancel').click();
  });

  await check('related keywords: found ones listed, OK appends them to the editor; pause then close hands nothing', async () => {
    const kw = await cpp('edit-keywords', 'k1');
    const f = await opened(kw);
    await f.locator('#startKeyword').click();
    const d = page.frameLocator('#overlays .backdrop:not(.modeless) iframe');
    await until('keywords found', async () => (await d.locator('#found').inputValue()) === '手机壳\n手机膜\n');
    await until('collection finished', async () => (await d.locator('#log').inputValue()).includes('采集相关关键词完成,请点击确定按钮添加关键词！'));
    const log = await d.locator('#log').inputValue();
    assert.match(log, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:开始采集相关关键词\.\.\./, log);
    assert.ok(log.includes(':关键词“手机壳”添加成功！') && log.includes(':关键词“手机壳”重复出现！已被排除！'), log);
    assert.ok(await d.locator('#stopBtn').isDisabled());
    await d.locator('#Save').click();
    await until('dialog closed', async () => (await page.locator('#overlays iframe').count()) === 0);
    // The editor puts the list back once the dialog has gone.
    await until('keywords appended', async () => (await f.locator('#keywordlist').inputValue()) === '手机\n电脑\n手机壳\n手机膜');
    // The editor's list changed, the stored rule did not.
    assert.equal((await cpp('stored-rule', 'k1')).keywords, '手机\r\n电脑');

    // Four keywords now: paused after the first, then closed.
    await f.locator('#startKeyword').click();
    await until('first lookup done', async () => (await d.locator('#log').inputValue()).includes('重复出现'));
    await d.locator('#pauseBtn').click();
    await until('paused', async () => (await d.locator('#pauseBtn').textContent()) === '继续采集');
    await d.locator('#Cancel').click();
    await until('dialog closed after pause', async () => (await page.locator('#overlays iframe').count()) === 0, 15000);
    assert.equal(await f.locator('#keywordlist').inputValue(), '手机\n电脑\n手机壳\n手机膜');
  });

  await check('our pages were never refused by the content security policy', async () => {
    assert.deepEqual(refusals, []);
  });
} finally {
  await finish();
}
