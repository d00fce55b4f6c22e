// Outside text is text. A hostile site (titles, bodies, addresses, a publish target's answer
// and keyword results full of markup and script aimed at its "/hit/" path) is collected and
// published from the UI; every page that shows what came from it (the tree, the run page and
// its log replayed after a reconnect, a message box, the publish answer, the job editor)
// shows text and nothing renders or runs: the site must see no request under /hit/. Every
// answer of the UI server carries the content security policy, and no page file holds an
// inline script or a handler attribute.
// Usage: node hostile.test.mjs <hostile_test_host> <source dir>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { POLICY, startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const sourceDir = process.argv[3];

const { cpp, ready: address, context, check, finish } = await startUiTest();
const uiOrigin = new URL(address).origin;
const site = await cpp('site');
const hit = `//${site.hostport}/hit/`;

const until = (what, fn, ms = 30000) => untilFor(what, fn, ms, 100);

// Markup in a page's own HTML that would run script: inline scripts, handler attributes,
// javascript: addresses.
function scriptInMarkup(html) {
  const found = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi))
    if (!/\bsrc\s*=/i.test(m[1]) || m[2].trim() !== '') found.push(m[0].slice(0, 60));
  // Attributes as the browser reads them: a quoted value (escaped text) is no attribute.
  const tag = /<[a-z][a-z0-9]*((?:\s+[^\s"'>\/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*)\s*\/?>/gi;
  const attribute = /\s+([^\s"'>\/=]+)(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?/g;
  for (const m of html.matchAll(tag))
    for (const a of m[1].matchAll(attribute)) if (/^on/i.test(a[1])) found.push(m[0].slice(0, 60));
  for (const m of html.matchAll(/javascript:/gi)) found.push(html.slice(m.index, m.index + 40));
  return found;
}

const SITE = `<img src=${hit}img-site onerror="fetch('${hit}js-site')">站"'&amp;`;
const JOB = `<img src=${hit}img-job>任务<script>fetch('${hit}script-job')</script>&lt;`;
const KW_SITE = `<b onmouseover="fetch('${hit}kwsite')">站群</b>`;
const MESSAGE = `<img src=${hit}img-box onerror="fetch('${hit}js-box')">删除“${SITE}”？\n<b>粗</b>`;

// Answers of the UI server and what our pages' scripts were refused.
const answers = [];
const refusals = [];
// What each answer carried, read as it comes (its page may be gone by the end).
context.on('response', (r) => {
  if (!r.url().startsWith(uiOrigin)) return;
  answers.push((async () => {
    const policies = await r.headerValues('content-security-policy');
    const type = (await r.headerValue('content-type')) || '';
    let body = '';
    if (type.startsWith('text/html') && r.status() === 200) body = await r.text().catch(() => '');
    return { path: new URL(r.url()).pathname, status: r.status(), type, policies, body };
  })().catch((e) => ({ path: r.url(), error: String(e) })));
});
function watch(p) {
  p.on('console', (m) => {
    // Our own pages only (the outside documents are refused plenty, as they should be).
    const where = m.location().url || '';
    if (/Content Security Policy/i.test(m.text()) && where.includes('/Html/')) refusals.push(`${where}: ${m.text()}`);
  });
  return p;
}
let page = watch(await context.newPage());
const left = () => page.frameLocator('#left iframe');
const tabOf = async (key) => (await cpp('tabs')).find((t) => t.key === key);
const frameOfJob = async (key) => page.frameLocator(`#page-${(await tabOf(key)).page}`);
const tool = (id) => page.locator(`#toolbar .tool[data-cmd="${id}"]`);
const enabled = async (id) => !(await tool(id).getAttribute('class')).includes('disabled');

// The tree is reloaded when jobs change: it is used once the program listens to it again.
const treeReady = () => untilComplete(page, '#left iframe');
async function runJob(jobId) {
  await left().locator(`tr[id$="_${jobId}"] td.name`).waitFor();
  await treeReady();
  await left().locator(`tr[id$="_${jobId}"] td.name`).click();
  await until(`${jobId} selected`, async () => (await cpp('selection')).join() === jobId);
  await until('start enabled', async () => enabled(9500));
  await tool(9500).click();
  await until(`${jobId} run page`, async () => (await tabOf(jobId)) !== undefined);
  await until(`${jobId} finished`, async () => (await tabOf(jobId)).title.startsWith('[停止]') && (await cpp('running')) === 0, 60000);
  return frameOfJob(jobId);
}

// The run page's log holds only the elements the page makes itself, its links go to the
// collected site or to a sandboxed preview, and the hostile texts are there as text.
async function checkLog(f, texts) {
  const log = f.locator('#log');
  const tags = await log.locator('*').evaluateAll((els) => [...new Set(els.map((e) => e.tagName.toLowerCase()))]);
  assert.deepEqual(tags.filter((t) => !['div', 'span', 'a', 'strong', 'br'].includes(t)), [], 'elements made from text');
  const hrefs = await log.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  for (const h of hrefs) assert.ok(h.startsWith(site.url + '/') || h.startsWith(uiOrigin + '/preview/'), h);
  const text = await log.textContent();
  for (const t of texts) assert.ok(text.includes(t), `log lacks ${JSON.stringify(t)} in:\n${text}`);
  return { text, hrefs };
}

// The link finder ends an address at a quote or '>'; what it keeps still holds '<'.
const evilTexts = [
  `采网址--成功采集到新网址：${site.url}/evil/1.html?q=<b`,
  `采网址--成功采集到新网址：${site.url}/evil/2.html?<img/src/onerror=fetch(${hit}addr-2)//`,
  `采网址--成功采集到新网址：${site.url}/evil/3.html?<script`,
  `采内容--成功采集内容${site.url}/evil/2.html?<img/src/onerror=`,
  `发布内容--成功发布内容：OK <img src=${hit}img-title1 onerror="fetch('${hit}js-title1')"><script>`,
  '发布内容--发布内容是否成功未知：查看详细日志',
];

try {
  await check('page files hold no inline script, no handler attribute, no javascript: address', async () => {
    const folders = [path.join(sourceDir, 'data/skin/Default/Html'), path.join(sourceDir, 'tests/ui/pages')];
    let files = 0;
    for (const folder of folders)
      for (const name of fs.readdirSync(folder).filter((n) => /\.html?$/i.test(n))) {
        files++;
        assert.deepEqual(scriptInMarkup(fs.readFileSync(path.join(folder, name), 'utf8')), [], name);
      }
    assert.ok(files >= 10, `only ${files} page files found`);
    // The checker itself finds what it is meant to find.
    for (const bad of ['<script>x()</script>', '<b onclick="x()">', '<b id=a onclick=x()>', "<a href='javascript:x()'>",
                       '<script src="a.js">x()</script>', '<p\nonmouseover="x()">'])
      assert.notDeepEqual(scriptInMarkup(bad), [], bad);
    assert.deepEqual(scriptInMarkup('<b title="a onclick=x()">t</b><script src="a.js"></script>'), []);
  });

  await check('hostile site and job names are text in the tree', async () => {
    await page.goto(address);
    await left().locator('#jobtable').waitFor();
    assert.equal(await cpp('store-jobs', '1001', SITE, JOB, '1002', KW_SITE), true);
    const row = left().locator('tr[id$="_evil-1"]');
    await row.waitFor();
    assert.equal(await row.locator('td.name').textContent(), JOB);
    // Nothing but the (empty) run state line the program fills with setText.
    assert.deepEqual(await row.locator('td.name *').evaluateAll((els) => els.map((e) => e.className)), ['runstate']);
    const siteName = left().locator('tr.site td.name').filter({ hasText: SITE });
    assert.equal(await siteName.count(), 1);
    assert.ok((await siteName.textContent()).endsWith(SITE));
    assert.deepEqual(await siteName.locator('*').evaluateAll((els) => els.map((e) => e.className)), ['fold', 'foldimg']);
  });

  await check('collecting and publishing the hostile site: the run page shows text only', async () => {
    const f = await runJob('evil-1');
    assert.equal((await tabOf('evil-1')).title, '[停止]' + JOB);
    const { hrefs } = await checkLog(f, evilTexts);
    assert.ok(hrefs.filter((h) => h.includes('/preview/')).length >= 2, 'the unknown results link their answers');
    assert.match(await f.locator('#logcount').textContent(), /^当前任务：<img src=/);
  });

  await check('after a reconnect the replayed log is text as well', async () => {
    await page.close();
    page = watch(await context.newPage());
    await page.goto(address);
    await until('tabs again', async () => (await page.locator('.tab').count()) === (await cpp('tabs')).length);
    const f = await frameOfJob('evil-1');
    await until('log replayed', async () => (await f.locator('#log').textContent()).includes('查看详细日志'));
    await checkLog(f, evilTexts);
  });

  await check('a publish answer opened from the log is sandboxed', async () => {
    const f = await frameOfJob('evil-1');
    const href = await f.locator('#log a', { hasText: '查看详细日志' }).first().getAttribute('href');
    const p = watch(await context.newPage());
    const answer = await p.goto(href);
    assert.equal(answer.status(), 200);
    const policies = await answer.headerValues('content-security-policy');
    assert.ok(policies.includes(POLICY) && policies.includes('sandbox'), JSON.stringify(policies));
    assert.ok((await p.locator('body').textContent()).includes('已处理'));
    assert.equal(await p.evaluate(() => self.origin), 'null');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await p.title(), 'answer');  // its script did not run
    await p.close();
  });

  await check('keyword results and keyword-job titles are text', async () => {
    await treeReady();
    await left().locator('#type2').click();
    await left().locator('tr[id$="_kw-1"]').waitFor();
    assert.equal(await left().locator('tr.site td.name').filter({ hasText: KW_SITE }).count(), 1);
    const f = await runJob('kw-1');
    await checkLog(f, ['关键词“手机&lt;i&gt;"\'”添加成功！', `fetch('${hit}script-kw1')`,
                       `采内容--成功采集内容<img src=${hit}img-kwtitle onerror=`]);
    await treeReady();
    await left().locator('#type1').click();
    await left().locator('tr[id$="_evil-1"]').waitFor();
  });

  await check('a message box shows outside text as text', async () => {
    await cpp('message-box', MESSAGE);
    const box = page.frameLocator('#overlays iframe');
    await box.locator('#btnOk').waitFor();
    await until('message shown', async () => (await box.locator('#msgText').textContent()) === MESSAGE);
    assert.equal(await box.locator('#msgText *').count(), 0);
    assert.equal(await page.locator('#overlays .dialog-title span').textContent(), '提示' + MESSAGE);
    assert.equal(await box.locator('#btnCancel').isVisible(), false);  // an OK-only box
    await box.locator('#btnOk').click();
    await until('box closed', async () => (await page.locator('#overlays .dialog').count()) === 0);
  });

  await check('the test publish answer is shown in a sandboxed frame', async () => {
    const message = await cpp('test-publish', `OK ${SITE}`, `<img src=${hit}img-testbody>`);
    assert.ok(message.includes('发布成功'));
    const dialog = page.frameLocator('#overlays iframe');
    const frame = dialog.locator('#outside iframe');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.match(await frame.getAttribute('src'), /^\/preview\//);
    await until('answer loaded', async () => page.frames().some((fr) => fr.url().includes('/preview/')));
    const inner = dialog.frameLocator('#outside iframe');
    await until('answer shown', async () => ((await inner.locator('body').textContent()) || '').includes('发布成功'));
    const answer = page.frames().find((fr) => fr.url().includes('/preview/'));
    assert.equal(await answer.evaluate(() => self.origin), 'null');
    assert.notEqual(await answer.evaluate(() => document.title), 'ran');  // its script did not run
    await dialog.locator('#btnOk').click();
    await until('dialog closed', async () => (await page.locator('#overlays .dialog').count()) === 0);
  });

  await check('the job editor shows the hostile job as values', async () => {
    await left().locator('tr[id$="_evil-1"] td.name').waitFor();
    await treeReady();
    await left().locator('tr[id$="_evil-1"] td.name').dblclick();
    // The run page has the job's key as well: the editor is the other tab.
    const editorTab = async () => (await cpp('tabs')).find((t) => t.key === 'evil-1' && t.title.startsWith('编辑规则'));
    await until('editor tab', async () => (await editorTab()) !== undefined);
    const tab = await editorTab();
    assert.equal(tab.title, '编辑规则---' + JOB);
    const editor = page.frameLocator(`#page-${tab.page}`);
    await until('editor filled', async () => (await editor.locator('#JobName').inputValue()) === JOB);
    // The rule file's own markup (list bounds, label starts) is shown as values too.
    assert.equal(await editor.locator('#codeBegin').inputValue(), '<!--list-->');
    assert.deepEqual(await editor.locator('#urllist option').allTextContents(), [`${site.url}/evil/list.html`]);
    assert.deepEqual(await editor.locator('#labellist option').allTextContents(), ['标题', '内容']);
    assert.ok((await page.locator(`.tab[data-page="${tab.page}"]`).textContent()).includes(JOB));
  });

  await check('nothing rendered or ran: the site saw no request under /hit/', async () => {
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await cpp('hits'), []);
  });

  await check('every answer carries the policy; our pages are clean and were never refused', async () => {
    const seen = await Promise.all(answers);
    assert.ok(seen.length > 20, `only ${seen.length} answers seen`);
    const pages = new Set();
    for (const a of seen) {
      assert.ok(!a.error, `${a.path}: ${a.error}`);
      assert.ok(a.policies.includes(POLICY), `${a.path}: ${JSON.stringify(a.policies)}`);
      if (a.path.startsWith('/preview/')) {
        assert.ok(a.policies.includes('sandbox'), a.path);
        continue;
      }
      if (!a.type.startsWith('text/html') || a.status !== 200) continue;
      pages.add(a.path);
      assert.deepEqual(scriptInMarkup(a.body), [], a.path);
    }
    for (const p of ['/Html/Shell.html', '/Html/LogView.html', '/Html/Cache/LeftView.html', '/Html/MessageBox.html', '/Html/Outside.html',
                     '/Html/Cache/EditJobView.html'])
      assert.ok(pages.has(p), `${p} not seen among ${[...pages].join(' ')}`);
    assert.deepEqual(refusals, []);
  });
} finally {
  await finish();
}
