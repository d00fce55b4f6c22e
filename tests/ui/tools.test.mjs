// Browser tests of the tools: rule files imported by upload and exported again as a zip
// download, batch job creation from a model job, the collected-data manager and the article
// combination dialog.
// Usage: node tools.test.mjs <tools_test_host>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import { startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const { cpp, ready: address, context, check, finish } = await startUiTest();

const until = (what, fn, ms = 20000) => untilFor(what, fn, ms, 100);

// The entries of a zip archive: name -> bytes (stored or deflated), from its central directory.
function unzip(buf) {
  let end = buf.length - 22;
  while (end >= 0 && buf.readUInt32LE(end) !== 0x06054b50) end--;
  assert.ok(end >= 0, 'not a zip archive');
  const count = buf.readUInt16LE(end + 10);
  let at = buf.readUInt32LE(end + 16);
  const out = new Map();
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(at), 0x02014b50);
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28), extraLen = buf.readUInt16LE(at + 30), commentLen = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.subarray(at + 46, at + 46 + nameLen).toString('utf8');
    const dataAt = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const raw = buf.subarray(dataAt, dataAt + size);
    out.set(name, method === 8 ? zlib.inflateRawSync(raw) : Buffer.from(raw));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

const page = await context.newPage();
const left = () => page.frameLocator('#left iframe');
const dialog = () => page.frameLocator('#overlays iframe').last();
const dialogCount = () => page.locator('#overlays .dialog').count();
// The tree is reloaded whenever jobs change: the row is right-clicked once the program listens
// to the document that shows it.
async function menuOn(row, id) {
  await row.locator('td.name').waitFor();
  await untilComplete(page, '#left iframe');
  await row.locator('td.name').click({ button: 'right' });
  await left().locator('#menu').waitFor({ state: 'visible' });
  await left().locator(`#cmd${id}`).click();
}
const siteRow = (name) => left().locator('tr.site', { hasText: name });
const jobRow = (id) => left().locator(`tr[id$="_${id}"]`);
// The newest dialog once it shows `selector` and the program has filled it.
async function openedDialog(selector) {
  await dialog().locator(selector).waitFor();
  await untilComplete(page, '#overlays iframe');
  return dialog();
}
async function answerBox(text) {
  const box = page.frameLocator('#overlays iframe').last();
  await box.locator('#msgText', { hasText: text }).waitFor();
  await untilComplete(page, '#overlays iframe');
  const shown = await box.locator('#msgText').textContent();
  await box.locator('#btnOk').click();
  return shown;
}
const siteNamed = async (name) => (await cpp('sites')).find((s) => s.name === name);

let imported = [];
try {
  await page.goto(address);
  await left().locator('#jobtable').waitFor();
  const source = await cpp('add-site', '源站');
  assert.ok(await cpp('store-job', 'src-1', '甲规则', source, '源站'));
  assert.ok(await cpp('store-job', 'src-2', '乙规则', source, '源站'));
  const target = await cpp('add-site', '导入站');
  await siteRow('导入站').waitFor();

  await check('import: two rule files uploaded become new jobs of the selected site', async () => {
    const files = [
      { name: '甲.xml', mimeType: 'text/xml', buffer: Buffer.from(await cpp('job-file', 'src-1'), 'base64') },
      { name: '乙.xml', mimeType: 'text/xml', buffer: Buffer.from(await cpp('job-file', 'src-2'), 'base64') },
    ];
    await menuOn(siteRow('导入站'), 10012);
    await openedDialog('#ruleFiles');
    await until('limit shown', async () => /8 MB/.test(await dialog().locator('#ruleHint').textContent()));
    // Too large: refused on the page already, and by the program when sent anyway.
    await dialog().locator('#ruleFiles').setInputFiles([{ name: 'big.xml', mimeType: 'text/xml', buffer: Buffer.alloc(9 << 20, 0x41) }]);
    await until('refusal shown', async () => /超过上限/.test(await dialog().locator('#ruleRefused').textContent()));
    await dialog().locator('#btnOk').click();
    assert.match(await answerBox('没有上传'), /超过了上限/);
    await until('the import dialog stays open, the message closed', async () => (await dialogCount()) === 1);
    assert.equal((await siteNamed('导入站')).jobs.length, 0);

    await dialog().locator('#ruleFiles').setInputFiles(files);
    await dialog().locator('#btnOk').click();
    const summary = await answerBox('导入完成');
    assert.equal(summary, '导入完成，导入结果：\r\n普通规则：2条规则\r\n 站群规则：0条规则\r\n 失败：0条规则!');
    await until('dialog closed', async () => (await dialogCount()) === 0);
    const site = await siteNamed('导入站');
    assert.deepEqual(site.jobs.map((j) => j.name), ['甲规则', '乙规则']);
    imported = site.jobs.map((j) => j.id);
    assert.ok(!imported.includes('src-1') && !imported.includes('src-2'), 'new ids');
    for (const id of imported) {
      await jobRow(id).waitFor();
      const rule = await cpp('job-rule', id);
      assert.equal(rule.siteId, target);
      assert.equal(rule.siteName, '导入站');
      assert.ok(await cpp('exists', `DB/${id}/Default.mdb`), 'its own content file');
    }
    assert.equal(await cpp('exists', 'DB/shared.mdb'), false);
    assert.match(await cpp('cfg'), /<IsFirstRun><!\[CDATA\[0\]\]><\/IsFirstRun>/);
  });

  await check('export: the site\'s jobs as a zip download whose entries are the stored rule files', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), menuOn(siteRow('导入站'), 10013)]);
    assert.equal(download.suggestedFilename(), '导出规则.zip');
    const zip = fs.readFileSync(await download.path());
    assert.equal(await answerBox('导出完成'), '导出完成，一共成功导出：2条规则，失败：0条规则!');
    const entries = unzip(zip);
    assert.deepEqual([...entries.keys()], ['甲规则.xml', '乙规则.xml']);
    for (const [i, id] of imported.entries()) {
      const stored = Buffer.from(await cpp('job-file', id), 'base64');
      assert.ok(entries.get(i ? '乙规则.xml' : '甲规则.xml').equals(stored), `entry ${i} differs from the rule file`);
    }
    // The address was for one download only.
    const again = await page.evaluate(async (u) => (await fetch(u)).status, new URL(download.url()).pathname);
    assert.equal(again, 404);
    // One job: its rule file itself.
    const [one] = await Promise.all([page.waitForEvent('download'), menuOn(jobRow(imported[0]), 10013)]);
    await answerBox('导出完成');
    assert.equal(one.suggestedFilename(), '甲规则.xml');
    assert.ok(fs.readFileSync(await one.path()).equals(Buffer.from(await cpp('job-file', imported[0]), 'base64')));
  });

  await check('batch: three jobs from one line each; a bad line stops with the earlier jobs made', async () => {
    await menuOn(jobRow('src-1'), 10019);
    await openedDialog('#listurls');
    await until('model line', async () => (await dialog().locator('#modelUrl').inputValue()) === '甲规则|http://127.0.0.1:9/list_(*).html|1|10|5');
    assert.equal(await dialog().locator('#listurls').inputValue(),
                 ['1-', '2-', '3-'].map((p) => p + '甲规则|http://127.0.0.1:9/list_(*).html|1|10|5').join('\n') + '\n');
    await dialog().locator('#listurls').fill('篮球|http://b.test/ball_(*).html|1|3|21\n\n足球|http://b.test/foot_(*).html|2|4|22\n网球|http://b.test/tennis.html|||23\n');
    await dialog().locator('#Save').click();
    await until('dialog closed', async () => (await dialogCount()) === 0);
    const made = (await siteNamed('源站')).jobs.filter((j) => !j.id.startsWith('src-'));
    assert.deepEqual(made.map((j) => j.name), ['篮球', '足球', '网球']);
    const rules = await Promise.all(made.map((j) => cpp('job-rule', j.id)));
    assert.deepEqual(rules.map((r) => r.urls), [['http://b.test/ball_<1,3,0,1>.html'], ['http://b.test/foot_<2,4,0,1>.html'], ['http://b.test/tennis.html']]);
    assert.deepEqual(rules.map((r) => r.listId), ['21', '22', '23']);
    for (const j of made) await jobRow(j.id).waitFor();
    assert.equal((await cpp('job-rule', 'src-1')).name, '甲规则', 'the model is unchanged');

    await menuOn(jobRow('src-1'), 10019);
    await openedDialog('#listurls');
    await dialog().locator('#listurls').fill('排球|http://b.test/v_(*).html|1|2|24\n坏行|http://b.test/x.html|1\n不到|http://b.test/y.html|||25\n');
    await dialog().locator('#Save').click();
    await answerBox('填写内容有误！');
    await until('the batch dialog stays open, the message closed', async () => (await dialogCount()) === 1);
    const names = (await siteNamed('源站')).jobs.map((j) => j.name);
    assert.ok(names.includes('排球') && !names.includes('不到'));
    await dialog().locator('#Cancel').click();
    await until('dialog closed', async () => (await dialogCount()) === 0);
  });
  await check('data manager: paged grid, values stored literally and shown as text, flags, delete, edit saved on close', async () => {
    assert.ok(await cpp('store-job', 'dm-1', '数据任务', source, '源站'));
    await cpp('fill-rows', 'dm-1', 250, '正文 <n>');
    await menuOn(jobRow('dm-1'), 10018);
    const tab = await until('data manager tab', async () => (await cpp('tabs')).find((t) => t.key === 'dm-1' && t.kind === 4));
    assert.equal(tab.title, '编辑数据库---数据任务');
    const dm = page.frameLocator(`#page-${tab.page}`);
    await untilComplete(page, `#page-${tab.page}`);
    const cell = (r, c) => dm.locator(`#c${r}_${c}`);
    await until('first page', async () => (await dm.locator('#grid tbody tr').count()) === 100);
    assert.deepEqual(await dm.locator('#grid thead th').allTextContents(), ['ID', '已采', '已发', '标题', '内容', 'PageUrl']);
    assert.match(await dm.locator('#pageInfo').textContent(), /共 250 条/);
    await dm.locator('#btnNext').click();
    await until('second page', async () => (await cell(0, 3).textContent()) === '标题 101');
    await dm.locator('#btnLast').click();
    // The last page is the last hundred rows.
    await until('last page', async () => (await cell(99, 3).textContent()) === '标题 250' && (await cell(0, 3).textContent()) === '标题 151');
    await dm.locator('#btnPrev').click();
    await until('page before it', async () => (await cell(0, 3).textContent()) === '标题 51');
    await dm.locator('#btnFirst').click();
    await until('first page again', async () => (await cell(0, 3).textContent()) === '标题 1');

    // The text box: a value with quotes, a backslash and a script, written when another cell is chosen.
    const hostile = 'He said "hi" and it\'s a back\\slash <script>window.pwned=1</script><img src=x onerror="window.pwned=2">';
    await cell(0, 4).click();
    await until('cell text', async () => (await dm.locator('#CellText').inputValue()) === '正文 1');
    await dm.locator('#CellText').fill(hostile);
    await cell(1, 4).click();
    await until('stored', async () => (await cpp('db-col', 'dm-1', '内容'))[0] === hostile);
    await until('shown as text', async () => (await cell(0, 4).textContent()) === hostile);
    assert.equal(await dm.locator('#grid script, #grid img').count(), 0);
    assert.equal(await dm.locator('body').evaluate(() => window.pwned), undefined);

    // In place: Enter stores at once, Escape leaves the stored value.
    await cell(2, 3).dblclick();
    await dm.locator('#c2_3 input').fill('新标题 <b>3</b>');
    await dm.locator('#c2_3 input').press('Enter');
    await until('in-place stored', async () => (await cpp('db-col', 'dm-1', '标题'))[2] === '新标题 <b>3</b>');
    // The grid is drawn again with it; an editor opened before that would go with the old rows.
    await until('in-place shown', async () => (await cell(2, 3).textContent()) === '新标题 <b>3</b>');
    await cell(3, 3).dblclick();
    await dm.locator('#c3_3 input').fill('不要');
    await dm.locator('#c3_3 input').press('Escape');
    assert.equal((await cpp('db-col', 'dm-1', '标题'))[3], '标题 4');
    // Text typed in the box for one cell, then at once another cell edited in place (all in
    // one turn of the page, so the program hears of it only afterwards): each value goes to its
    // own cell.
    await cell(10, 4).click();
    await until('cell text', async () => (await dm.locator('#CellText').inputValue()) === '正文 11');
    await dm.locator('#CellText').fill('框里的修改');
    await dm.locator('#grid').evaluate(() => {
      const td = document.getElementById('c11_4');
      td.click();
      td.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      const input = td.querySelector('input');
      input.value = '就地的修改';
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await until('each in its cell', async () => {
      const text = await cpp('db-col', 'dm-1', '内容');
      return text[10] === '框里的修改' && text[11] === '就地的修改';
    });
    await until('box shows the edited cell', async () => (await dm.locator('#CellText').inputValue()) === '就地的修改');
    // ID and PageUrl open no editor.
    await cell(3, 0).dblclick();
    assert.equal(await dm.locator('#c3_0 input').count(), 0);

    // Flags: a number is stored, text is refused with a message.
    await cell(4, 1).dblclick();
    await dm.locator('#c4_1 input').fill('0');
    await dm.locator('#c4_1 input').press('Enter');
    await until('flag stored', async () => (await cpp('db-col', 'dm-1', '已采'))[4] === '0');
    await until('flag shown', async () => (await cell(4, 1).textContent()) === '0');
    await cell(5, 2).dblclick();
    await dm.locator('#c5_2 input').fill('1 or 1=1');
    await dm.locator('#c5_2 input').press('Enter');
    assert.match(await answerBox('只能填写数字'), /“已发”只能填写数字/);
    assert.equal((await cpp('db-col', 'dm-1', '已发'))[5], '0');
    await until('box shows the stored value', async () => (await dm.locator('#CellText').inputValue()) === '0');

    // Delete the current row.
    await cell(6, 3).click();
    await dm.locator('#btnDelete').click();
    await until('row deleted', async () => (await cpp('db-col', 'dm-1', '标题')).length === 249);
    assert.ok(!(await cpp('db-col', 'dm-1', '标题')).includes('标题 7'));
    await until('grid reloaded', async () => /共 249 条/.test(await dm.locator('#pageInfo').textContent()));

    // An edit still in the text box when the tab closes is saved.
    await cell(7, 4).click();
    await until('cell text', async () => (await dm.locator('#CellText').inputValue()) === '正文 9');
    await dm.locator('#CellText').fill('关闭前的修改');
    await cpp('close-tab', 'dm-1', 4);
    await until('tab closed', async () => !(await cpp('tabs')).some((t) => t.kind === 4));
    assert.equal((await cpp('db-col', 'dm-1', '内容'))[7], '关闭前的修改');
  });

  await check('article combination: checks, then groups shuffled with progress', async () => {
    assert.ok(await cpp('store-job', 'cb-1', '组合任务', source, '源站'));
    await cpp('fill-rows', 'cb-1', 7, '甲<n>。乙<n>！丙<n>？');
    const before = await cpp('db-col', 'cb-1', '内容');
    await menuOn(jobRow('cb-1'), 10011);
    await openedDialog('#btnStart');
    await dialog().locator('#ArticleNumEx').fill('3');
    await dialog().locator('#ArticleSplit').fill('。|！|？');
    await dialog().locator('#ArticleTag').fill('不存在');
    await dialog().locator('#btnStart').click();
    await answerBox('不存在对应伪原创的标签！');
    await dialog().locator('#ArticleTag').fill('内容');
    await dialog().locator('#btnStart').click();
    await until('done', async () => (await dialog().locator('#progressText').textContent()) === '已处理 7 / 7 篇' &&
                                    (await dialog().locator('#btnStart').textContent()) === '开始');
    const after = await cpp('db-col', 'cb-1', '内容');
    // Groups of 3, 3 and 1: each group keeps its sentences, dealt out again.
    const sorted = (list) => [...list.join('')].sort().join('');
    for (const [a, b] of [[0, 3], [3, 6], [6, 7]]) assert.equal(sorted(after.slice(a, b)), sorted(before.slice(a, b)));
    assert.match(await cpp('cfg'), /<ArticleNumEx><!\[CDATA\[3\]\]><\/ArticleNumEx>/);
    await dialog().locator('#btnClose').click();
    await until('dialog closed', async () => (await dialogCount()) === 0);
  });
} finally {
  await finish();
}
