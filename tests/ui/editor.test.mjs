// Browser test of the job editor as a new user works with it: a site and a job made from the
// toolbar, list addresses entered as a range in the address editor, the link area, two labels
// (one cut between markers, one by a regular expression), a tag filter and a CSV target,
// saved with F8, run from the toolbar against a local fixture site. Then the saved file is
// compared with what rizede-cli writes for it, the editor is opened again on every value, a
// rename is saved and a refused save changes nothing. Screenshots of the sections and dialogs
// go to <build>/screenshots/editor-*.png.
// Usage: node editor.test.mjs <collector_test_host> <rizede-cli> <screenshot folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { dialogHelpers, startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const [, cliProgram, shotFolder] = process.argv.slice(2);
fs.mkdirSync(shotFolder, { recursive: true });

// The steps build on each other: after a failure the rest are skipped.
const { cpp, ready: address, context, check, finish } = await startUiTest({
  stopAfterFailure: true,
  onFailure: () => page.screenshot({ path: path.join(shotFolder, 'editor-failed.png') }),
});

const until = (what, fn, ms = 20000) => untilFor(what, fn, ms, 100);

const page = await context.newPage();
const left = () => page.frameLocator('#left iframe');
const tool = (id) => page.locator(`#toolbar .tool[data-cmd="${id}"]`);
const enabled = async (id) => !(await tool(id).getAttribute('class')).includes('disabled');
const tabs = async () => cpp('tabs');
// The editor (kind 1) or the run page (kind 2) of a job.
const tabOf = async (key, kind = 1) => (await tabs()).find((t) => t.key === key && t.kind === kind);
const frameOf = (pageId) => page.frameLocator(`#page-${pageId}`);
const { dialogs, topDialog, dialogCount, dialogOpened, answerBox } = dialogHelpers(page, until);
// The tree is reloaded when jobs change: it is used once the program listens to it again.
const treeReady = () => untilComplete(page, '#left iframe');
async function shot(name, target = page) {
  await target.screenshot({ path: path.join(shotFolder, `editor-${name}.png`) });
}

const jobName = '编辑器任务';
let siteId = '';
let jobId = '';
let editor = null;  // the editor page's frame
let editorPage = 0;
let root = '';
let outFolder = '';
let site = '';

// Two rewrite rules of the user's own, offered by every editor: one whose name and help look
// like markup with a web help address, one whose help address is a script.
const userRules = [
  { id: 'T1', name: '<i>斜</i>规则', help: '<b>不是标记</b>', url: 'https://help.invalid/rule?a=1&b=2', params: ['p1', 'p2', 'p3'], count: 0 },
  { id: 'T2', name: '脚本链接规则', help: '两个参数', url: 'javascript:alert(1)', params: ['a', 'b', 'c'], count: 2 },
];
function writeUserRules(folder) {
  const cdata = (tag, text) => `<${tag}><![CDATA[${text}]]></${tag}>`;
  const items = userRules.map((r) =>
    '<Item>' + cdata('Id', r.id) + cdata('Name', r.name) + r.params.map((p, i) => cdata(`Param${i + 1}`, p)).join('') +
    cdata('Help', r.help) + `<HelpUrl>${r.url.replaceAll('&', '&amp;')}</HelpUrl><ParamNum>${r.count}</ParamNum></Item>`);
  fs.mkdirSync(path.join(folder, 'User'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'User', 'Original.xml'),
    '<?xml version="1.0" encoding="utf-8"?>\n<Cfg><Original>\n' + items.join('\n') + '\n</Original></Cfg>\n');
}

async function section(n) {
  await editor.locator(`#tab${n}`).click();
  await editor.locator(`#config${n}.on`).waitFor();
}
async function labelPanel(n) {
  await editor.locator(`#tab3${n}`).click();
  await editor.locator(`#sub${n}.on`).waitFor();
}
// The close glyph of a tab (the tab is made active first: a click on another tab selects it).
async function closeTab(pageId) {
  const tab = page.locator(`.tab[data-page="${pageId}"]`);
  await tab.click({ position: { x: 40, y: 12 } });
  await until('tab active', async () => (await tabs()).find((t) => t.page === pageId)?.active);
  await tab.click({ position: { x: 150 - 12, y: 12 } });
}
async function openEditorOf(id) {
  await left().locator(`tr[id$="_${id}"] td.name`).waitFor();
  await treeReady();
  await left().locator(`tr[id$="_${id}"] td.name`).dblclick();
  await until('editor tab', async () => (await tabOf(id)) !== undefined);
  editorPage = (await tabOf(id)).page;
  editor = frameOf(editorPage);
  await untilComplete(page, `#page-${editorPage}`);
  await until('editor filled', async () => (await editor.locator('#JobName').inputValue()) !== '');
}

try {
  await check('a new site and a new job from the toolbar open the editor on the site', async () => {
    root = await cpp('root');
    site = await cpp('site');
    outFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'rz-editor-out-'));
    writeUserRules(root);
    await page.goto(address);
    await left().locator('#jobtable').waitFor();
    await tool(10007).click();
    const dialog = topDialog();
    await until('site dialog', async () => dialog.locator('#siteName').evaluate((e) => document.activeElement === e));
    await dialog.locator('#siteName').fill('编辑站');
    await dialog.locator('#btnOk').click();
    await left().locator('tr.site', { hasText: '编辑站' }).waitFor();
    siteId = (await cpp('sites')).find((s) => s.name === '编辑站').id;
    await treeReady();
    await left().locator('tr.site', { hasText: '编辑站' }).locator('td.name').click();
    await until('site selected', async () => (await cpp('selection')).siteRow);
    assert.ok(await enabled(10002));
    assert.equal(await enabled(10001), false);  // a site row is no job to edit
    await tool(10002).click();
    await until('editor tab', async () => (await tabs()).some((t) => t.kind === 1));
    const tab = (await tabs()).find((t) => t.kind === 1);
    assert.equal(tab.title, '新建规则');
    assert.ok(tab.active);
    jobId = tab.key;
    editorPage = tab.page;
    editor = frameOf(editorPage);
    await untilComplete(page, `#page-${editorPage}`);
    // Filled from the template job, under the selected site.
    await until('site chosen', async () => (await editor.locator('#SiteName').inputValue()) === siteId);
    assert.equal(await editor.locator('#JobName').inputValue(), '');
    assert.deepEqual(await editor.locator('#labellist option').allTextContents(), ['标题', '内容']);
    await shot('1-basic');
  });

  await check('basic settings, list addresses entered as a range, the link area', async () => {
    await editor.locator('#JobName').fill(jobName);
    await editor.locator('#Charset').selectOption('utf-8');
    await editor.locator('#isPublish').check();
    await section(2);
    await editor.locator('#AddUrlList').click();
    await dialogOpened(1);
    const d = topDialog();
    // The program fills the dialog once its page is there.
    await until('dialog filled', async () => (await d.locator('#numend').inputValue()) === '10');
    await d.locator('#mulurltxt').fill(`${site}/ed/list_(*).html`);
    await d.locator('input[name="mulradio"][value="0"]').check();
    await d.locator('#isdaoxu').uncheck();
    await d.locator('#numstart').fill('1');
    await d.locator('#numend').fill('2');
    await d.locator('#multiple').fill('1');
    await d.locator('#numend').press('Tab');  // a change refreshes the preview
    // Each typed field refreshes it: the last refresh is the one for 1 to 2.
    const preview = `${site}/ed/list_1.html\r\n${site}/ed/list_2.html\r\n。。。。。。\r\n`.replace(/\r\n/g, '\n');
    await until('preview', async () => (await d.locator('#urllistview').inputValue()) === preview).catch(async (e) => {
      throw new Error(`${e.message}: ${await d.locator('#urllistview').inputValue()}`);
    });
    await d.locator('#mulurlwildcard').click();
    await until('item added', async () => (await d.locator('#urllist option').count()) === 1);
    assert.equal(await d.locator('#urllist option').first().textContent(), `${site}/ed/list_<1,2,0,1>.html`);
    // The same range again is refused.
    await d.locator('#mulurlwildcard').click();
    await answerBox('已经存在相同地址！', '#btnOk', 2);
    await shot('dialog-list-addresses');
    await d.locator('#Save').click();
    await dialogCount(0);
    await until('list item', async () => (await editor.locator('#urllist option').allTextContents()).join() ===
      `${site}/ed/list_<1,2,0,1>.html`);
    await editor.locator('#codeBegin').fill('<div class="list">');
    await editor.locator('#codeEnd').fill('</div>');
    await editor.locator('#mustUrls').fill('/ed/a');
    await shot('2-list');
  });

  await check('two labels: one between markers, one by a regular expression, with a tag filter', async () => {
    await section(3);
    // The template's second label goes; the last one cannot.
    await editor.locator('#labellist').selectOption({ index: 1 });
    await until('second label shown', async () => (await editor.locator('#labelname').inputValue()) === '内容');
    await editor.locator('#DelLabel').click();
    await until('one label', async () => (await editor.locator('#labellist option').count()) === 1);
    await editor.locator('#DelLabel').click();
    await answerBox('至少要保留一个标签（可以为空）！');
    assert.equal(await editor.locator('#labelname').inputValue(), '标题');
    await editor.locator('input[name="ContentRizedeType"][value="0"]').check();
    await editor.locator('#ContentBegin').fill('<h1>');
    await editor.locator('#ContentEnd').fill('</h1>');
    await editor.locator('#AddLabel').click();
    await until('second label', async () => (await editor.locator('#labellist option').count()) === 2);
    assert.equal(await editor.locator('#labelname').inputValue(), '新建1');
    await editor.locator('#labelname').fill('正文');
    await editor.locator('input[name="ContentRizedeType"][value="1"]').check();
    await editor.locator('#contentByRex').waitFor({ state: 'visible' });
    await editor.locator('#contentByRex').fill('<div class="text">(?<content>(*))</div>');
    await labelPanel(3);
    await editor.locator('[id="htmltagtable_链接a"]').check();
    await shot('3-labels-filters');
    // Back to the first label and again: each label keeps its own fields.
    await editor.locator('#labellist').selectOption({ index: 0 });
    await until('first label shown', async () => (await editor.locator('#labelname').inputValue()) === '标题');
    assert.equal(await editor.locator('[id="htmltagtable_链接a"]').isChecked(), false);
    await editor.locator('#labellist').selectOption({ index: 1 });
    await until('second label shown', async () => (await editor.locator('#labelname').inputValue()) === '正文');
    assert.equal(await editor.locator('[id="htmltagtable_链接a"]').isChecked(), true);
    assert.equal(await editor.locator('#contentByRex').inputValue(), '<div class="text">(?<content>(*))</div>');
    await labelPanel(1);
    await shot('3-labels');
    await labelPanel(2);
    await shot('3-labels-test');
    await labelPanel(4);
    await shot('3-labels-rewrite');
    await labelPanel(1);
  });

  await check('a CSV target; F8 saves the job into the tree, the file and the store', async () => {
    await section(4);
    await editor.locator('#enablelocal').check();
    await editor.locator('#localformats').selectOption('csv');
    await until('csv template', async () => (await editor.locator('#ContentTmpl').inputValue()) === '[DB:标题],[DB:内容]');
    await editor.locator('#ContentTmpl').fill('[DB:标题],[DB:正文]');
    await editor.locator('#LocalPath').fill(outFolder);
    await shot('4-publish');
    await section(5);
    await shot('5-other');
    await editor.locator('#JobName').focus();
    await page.keyboard.press('F8');
    await until('saved title', async () => (await tabOf(jobId)).title === `新建规则---${jobName}`);
    await left().locator(`tr[id$="_${jobId}"]`, { hasText: jobName }).waitFor();
    assert.ok(fs.existsSync(path.join(root, 'Data/Job', `${jobId}.xml`)));
    assert.match(await cpp('index'), new RegExp(jobId));
    assert.match(await cpp('rule', jobId), /<LabelName>正文<\/LabelName>/);
  });

  await check('run from the toolbar: the rows and the CSV file appear', async () => {
    await treeReady();
    await left().locator(`tr[id$="_${jobId}"] td.name`).click();
    await until('job selected', async () => (await cpp('selection')).jobs.join() === jobId);
    await until('start enabled', async () => enabled(9500));
    await tool(9500).click();
    try {
      await until('run finished', async () => (await tabOf(jobId, 2))?.title === `[停止]${jobName}`, 60000);
    } finally {
      const run = await tabOf(jobId, 2);
      if (run && run.title !== `[停止]${jobName}`) console.log(run.title, await frameOf(run.page).locator('#log').textContent());
    }
    const rows = await cpp('rows', jobId);
    assert.equal(rows.length, 4, JSON.stringify(rows));
    const titles = rows.map((r) => r['标题']).sort();
    assert.deepEqual(titles, ['文章1', '文章2', '文章3', '文章4']);
    // The link is gone from the body: the tag filter ran.
    assert.ok(rows.every((r) => /^正文\d 链接 完$/.test(r['正文'])), JSON.stringify(rows));
    // Written in the local code page, as the old program did.
    const csv = new TextDecoder('gbk').decode(fs.readFileSync(path.join(outFolder, `${jobName}.csv`)));
    const lines = csv.split('\r\n').filter((l) => l).sort();
    assert.deepEqual(lines, [1, 2, 3, 4].map((n) => `"文章${n}","正文${n} 链接 完"`));
  });

  await check('rizede-cli rule resave gives the same bytes', async () => {
    const file = path.join(root, 'Data/Job', `${jobId}.xml`);
    const out = path.join(outFolder, 'resaved.xml');
    execFileSync(cliProgram, ['rule', 'resave', file, out]);
    assert.ok(fs.readFileSync(out).equals(fs.readFileSync(file)));
  });

  await check('the editor opened again shows every value as entered', async () => {
    // Closing an editor that has no changes asks nothing.
    await closeTab(editorPage);
    await until('editor closed', async () => (await tabOf(jobId)) === undefined);
    await openEditorOf(jobId);
    assert.equal((await tabOf(jobId)).title, `编辑规则---${jobName}`);
    assert.equal(await editor.locator('#JobName').inputValue(), jobName);
    assert.equal(await editor.locator('#SiteName').inputValue(), siteId);
    assert.equal(await editor.locator('#Charset').inputValue(), 'utf-8');
    assert.equal(await editor.locator('#isPublish').isChecked(), true);
    assert.deepEqual(await editor.locator('#urllist option').allTextContents(), [`${site}/ed/list_<1,2,0,1>.html`]);
    assert.equal(await editor.locator('#codeBegin').inputValue(), '<div class="list">');
    assert.equal(await editor.locator('#codeEnd').inputValue(), '</div>');
    assert.equal(await editor.locator('#mustUrls').inputValue(), '/ed/a');
    assert.deepEqual(await editor.locator('#labellist option').allTextContents(), ['标题', '正文']);
    assert.equal(await editor.locator('#ContentBegin').inputValue(), '<h1>');
    assert.equal(await editor.locator('#ContentEnd').inputValue(), '</h1>');
    await section(3);
    await editor.locator('#labellist').selectOption({ index: 1 });
    await until('second label shown', async () => (await editor.locator('#labelname').inputValue()) === '正文');
    assert.equal(await editor.locator('input[name="ContentRizedeType"][value="1"]').isChecked(), true);
    assert.equal(await editor.locator('#contentByRex').inputValue(), '<div class="text">(?<content>(*))</div>');
    assert.equal(await editor.locator('[id="htmltagtable_链接a"]').isChecked(), true);
    assert.equal(await editor.locator('#enablelocal').isChecked(), true);
    assert.equal(await editor.locator('#localformats').inputValue(), 'csv');
    assert.equal(await editor.locator('#ContentTmpl').inputValue(), '[DB:标题],[DB:正文]');
    assert.equal(await editor.locator('#LocalPath').inputValue(), outFolder);
    // The list item opens the address editor on its range.
    await section(2);
    await editor.locator('#urllist').selectOption({ index: 0 });
    await editor.locator('#ModifyUrlList').click();
    await dialogOpened(1);
    const d = topDialog();
    await until('range fields', async () => (await d.locator('#mulurltxt').inputValue()) === `${site}/ed/list_(*).html`);
    assert.equal(await d.locator('#numstart').inputValue(), '1');
    assert.equal(await d.locator('#numend').inputValue(), '2');
    assert.equal(await d.locator('#isdaoxu').isChecked(), false);
    await d.locator('#Cancel').click();
    await dialogCount(0);
  });

  await check('the content test and the database test run off the page and report on it', async () => {
    await section(3);
    await labelPanel(2);
    await editor.locator('#testPageUrl').fill(`${site}/ed/a3.html`);
    await editor.locator('#testBtn').click();
    const result = editor.locator('#testResult');
    await until('content test result', async () => (await result.textContent()).includes('正文3 链接 完'));
    const text = await result.textContent();
    assert.ok(text.includes('文章3'), text);
    await shot('3-labels-test-result');
    await section(4);
    await editor.locator('#enableDB').check();
    await editor.locator('input[name="dbtype"][value="ACCESS"]').check();
    await editor.locator('#dbpath').waitFor({ state: 'visible' });
    await editor.locator('#dbpath').fill(path.join(outFolder, 'target.db'));
    await editor.locator('#testDB').click();
    await editor.locator('#DB_TEST_PUBLISH_RESULT', { hasText: '找不到数据库文件' }).waitFor();
    fs.writeFileSync(path.join(outFolder, 'target.db'), '');
    await editor.locator('#testDB').click();
    await editor.locator('#DB_TEST_PUBLISH_RESULT', { hasText: '数据库连接成功!' }).waitFor();
    await shot('4-publish-db');
    await editor.locator('#enableDB').uncheck();
    await section(1);
  });

  await check('renaming a label and the job changes file, tree row and column in one save', async () => {
    await section(1);
    await editor.locator('#JobName').fill(jobName + '2');
    await section(3);
    await labelPanel(1);
    // Through the first label: selecting the one shown reloads its fields too.
    await editor.locator('#labellist').selectOption({ index: 0 });
    await until('first label shown', async () => (await editor.locator('#labelname').inputValue()) === '标题');
    await editor.locator('#labellist').selectOption({ index: 1 });
    await until('second label shown', async () => (await editor.locator('#labelname').inputValue()) === '正文');
    await editor.locator('#labelname').fill('内容');
    await editor.locator('#Save').click();
    await until('saved title', async () => (await tabOf(jobId)).title === `编辑规则---${jobName}2`);
    await left().locator(`tr[id$="_${jobId}"]`, { hasText: jobName + '2' }).waitFor();
    const file = fs.readFileSync(path.join(root, 'Data/Job', `${jobId}.xml`), 'utf8');
    assert.match(file, /<LabelName>内容<\/LabelName>/);
    assert.match(file, new RegExp(`<JobName>${jobName}2</JobName>`));
    const columns = await cpp('columns', jobId);
    assert.ok(columns.includes('内容') && !columns.includes('正文'), columns.join());
    // The values moved with the column.
    assert.ok((await cpp('rows', jobId)).every((r) => /^正文\d 链接 完$/.test(r['内容'])));
  });

  await check('a save the database refuses shows the field and changes nothing', async () => {
    const before = fs.readFileSync(path.join(root, 'Data/Job', `${jobId}.xml`));
    await section(1);
    await editor.locator('#JobName').fill(jobName + '3');
    await section(3);
    await editor.locator('#labelname').fill('坏]名');
    await page.keyboard.press('F8');
    await answerBox('不能用作数据库列名');
    assert.ok(fs.readFileSync(path.join(root, 'Data/Job', `${jobId}.xml`)).equals(before));
    assert.deepEqual((await cpp('columns', jobId)).filter((c) => c.includes('名') || c === '内容'), ['内容']);
    assert.equal((await tabOf(jobId)).title, `编辑规则---${jobName}2`);
    await left().locator(`tr[id$="_${jobId}"]`, { hasText: jobName + '2' }).waitFor();
    assert.match(await cpp('rule', jobId), /<LabelName>内容<\/LabelName>/);
    // The field at fault is marked on the page.
    await until('field marked', async () => (await editor.locator('#labelname').getAttribute('class') || '').includes('rz-field-invalid'));
    await shot('save-refused');
  });

  await check('closing with changes asks: Cancel keeps the page, No closes without saving', async () => {
    await closeTab(editorPage);
    await topDialog().locator('#msgText', { hasText: '规则已经修改，是否保存修改？' }).waitFor();
    await shot('dialog-save-changes');
    await topDialog().locator('#btnCancel').click();
    await dialogCount(0);
    assert.ok(await tabOf(jobId));
    await closeTab(editorPage);
    await topDialog().locator('#msgText', { hasText: '规则已经修改，是否保存修改？' }).waitFor();
    await topDialog().locator('#btnNo').click();
    await dialogCount(0);
    await until('editor closed', async () => (await tabOf(jobId)) === undefined);
    assert.match(await cpp('rule', jobId), /<LabelName>内容<\/LabelName>/);
  });

  await check('the replacement and multi-page dialogs', async () => {
    await openEditorOf(jobId);
    await section(3);
    await labelPanel(3);
    await editor.locator('#addReplaceStr').click();
    await dialogOpened(1);
    await topDialog().locator('#oldStr').fill('a|b');
    await topDialog().locator('#newStr').fill('c');
    await shot('dialog-replacement');
    await topDialog().locator('#Save').click();
    await dialogCount(0);
    const items = async () => (await editor.locator('#regexReplace option').allTextContents()).join();
    await until('replacement', async () => (await items()) === 'a#竖线转义符#b|c').catch(async (e) => {
      throw new Error(`${e.message}: ${await items()} / ${await editor.locator('#labelname').inputValue()}`);
    });
    await editor.locator('#regexReplace').selectOption({ index: 0 });
    await editor.locator('#ModifyReplaceStr').click();
    await dialogOpened(1);
    await until('old text', async () => (await topDialog().locator('#oldStr').inputValue()) === 'a|b');
    await topDialog().locator('#Cancel').click();
    await dialogCount(0);
    await labelPanel(1);
    await editor.locator('#SetMultiPage').click();
    await dialogOpened(1);
    const d = topDialog();
    await d.locator('input[name="multiPageType"][value="2"]').check();
    await until('area rows', async () => d.locator('#group_6').isVisible());
    assert.equal(await d.locator('#group_1').isVisible(), false);
    await shot('dialog-multi-page');
    await d.locator('#Cancel').click();
    await dialogCount(0);
  });

  await check('the rewrite chain of a label and its parameter dialog; the folder chooser', async () => {
    await labelPanel(4);
    await until('rewrite rules offered', async () => (await editor.locator('#transorigs option').count()) > 2);
    const chosen = () => editor.locator('#transselorigs option');
    const chooseRule = async (label) => {
      await editor.locator('#transorigs').selectOption({ label });
      await editor.locator('#transaddorig').click();
      await until('rule chosen', async () => (await chosen().allTextContents()).join() === label);
      await editor.locator('#transselorigs').selectOption({ index: 0 });
    };
    const dropRule = async () => {
      await editor.locator('#transdelorig').click();
      await until('rule removed', async () => (await chosen().count()) === 0);
    };
    // The dialog on the chosen rule, once the page shows which parameters are locked.
    const openParams = async (locked) => {
      await editor.locator('#editorigparam').click();
      await dialogOpened(1);
      assert.equal(await dialogs().last().locator('.dialog-title span').textContent(), '编辑伪原创参数');
      const d = topDialog();
      await d.locator('#name', { hasText: '编辑伪原创名称-' }).waitFor();
      await until('parameters locked', async () =>
        (await Promise.all([1, 2, 3].map((n) => d.locator(`#param${n}`).evaluate((e) => e.readOnly)))).join() === locked.join());
      return d;
    };
    const fields = (d) => Promise.all([1, 2, 3].map((n) => d.locator(`#param${n}`).inputValue()));
    const editorParams = () => Promise.all([1, 2, 3].map((n) => editor.locator(`#transparam${n}`).inputValue()));
    // The question asked when the dialog closes with an edit: its text, then the button.
    // The window's close glyph asks as "Cancel" does.
    const closeQuestion = async (button, left, glyph = false) => {
      if (glyph) await dialogs().last().locator('.dialog-close').click();
      else await topDialog().locator('#Cancel').click();
      await dialogCount(2);
      assert.equal(await dialogs().last().locator('.dialog-title span').textContent(), '提示');
      const box = topDialog();
      await box.locator('#msgText', { hasText: '您已经编辑了数据,是否保存数据?' }).waitFor();
      await box.locator(button).click();
      await dialogCount(left);
    };

    // A user's rule with no parameters: all three locked as unused, what it holds kept on Save;
    // its name and help are text, its help address a link that opens elsewhere.
    await chooseRule(userRules[0].name);
    let d = await openParams([true, true, true]);
    assert.deepEqual(await fields(d), ['无用参数', '无用参数', '无用参数']);
    assert.equal(await d.locator('#name').textContent(), '\u00a0编辑伪原创名称-' + userRules[0].name);
    assert.equal(await d.locator('#help').textContent(), userRules[0].help);
    assert.equal(await d.locator('#name i, #help b').count(), 0);
    const link = d.locator('#morehelp a');
    assert.equal(await link.getAttribute('href'), userRules[0].url);
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noopener/);
    await shot('dialog-rewrite-unused-parameters');
    await d.locator('#Save').click();
    await dialogCount(0);
    await until('parameters kept', async () => (await editorParams()).join() === 'p1,p2,p3');
    await dropRule();
    // A rule of two parameters whose help address is no web address: no link.
    await chooseRule(userRules[1].name);
    d = await openParams([false, false, true]);
    assert.deepEqual(await fields(d), ['a', 'b', '无用参数']);
    assert.equal(await d.locator('#morehelp a').count(), 0);
    await d.locator('#Cancel').click();  // nothing edited: no question
    await dialogCount(0);
    await dropRule();

    // A shipped rule of one parameter: edited, then closed with Cancel (stays open), No (nothing
    // taken), Save, and Yes (taken).
    const name = '段落随机排序';
    await chooseRule(name);
    d = await openParams([false, true, true]);
    assert.deepEqual(await fields(d), ['</p>', '无用参数', '无用参数']);
    await shot('dialog-rewrite-parameters');
    await d.locator('#param1').fill('参数乙');
    await closeQuestion('#btnCancel', 1);
    assert.equal(await topDialog().locator('#param1').inputValue(), '参数乙');
    await closeQuestion('#btnNo', 0, true);
    assert.deepEqual(await editorParams(), ['</p>', '', '']);
    d = await openParams([false, true, true]);
    await d.locator('#param1').fill('参数乙');
    await d.locator('#Save').click();
    await dialogCount(0);
    await until('parameter saved', async () => (await editorParams()).join() === '参数乙,,');
    d = await openParams([false, true, true]);
    await d.locator('#param1').fill('参数甲');
    await closeQuestion('#btnOk', 0);
    await until('parameter shown', async () => (await editor.locator('#transparam1').inputValue()) === '参数甲');
    assert.deepEqual(await editorParams(), ['参数甲', '', '']);
    await shot('3-labels-rewrite-chosen');
    // The chosen rules exported to a file and imported again.
    await editor.locator('#exportorigs').click();
    await dialogOpened(1);
    await topDialog().locator('#current').fill(outFolder);
    await topDialog().locator('#go').click();
    await until('folder entered', async () => (await topDialog().locator('#current').inputValue()) === outFolder);
    await topDialog().locator('#fileName').fill('规则');
    await shot('dialog-save-file');
    await topDialog().locator('#Save').click();
    await answerBox('导出成功!');
    const exported = fs.readFileSync(path.join(outFolder, '规则.xml'), 'utf8');
    assert.ok(exported.includes('参数甲') && exported.includes(name), exported);
    await editor.locator('#transdelorig').click();
    await until('rule removed', async () => (await editor.locator('#transselorigs option').count()) === 0);
    await editor.locator('#importorigs').click();
    await dialogOpened(1);
    await topDialog().locator('#current').fill(outFolder);
    await topDialog().locator('#go').click();
    await until('file listed', async () => (await topDialog().locator('#entries option').allTextContents()).includes('规则.xml'));
    await topDialog().locator('#entries').selectOption({ label: '规则.xml' });
    await topDialog().locator('#Save').click();
    await answerBox('导入成功!');
    await until('rule imported', async () => (await editor.locator('#transselorigs option').allTextContents()).join() === name);
    await editor.locator('#transselorigs').selectOption({ index: 0 });
    await until('parameter imported', async () => (await editor.locator('#transparam1').inputValue()) === '参数甲');
    await editor.locator('#transdelorig').click();
    await until('rule removed', async () => (await editor.locator('#transselorigs option').count()) === 0);
    // Removing with nothing chosen says so.
    await editor.locator('#transdelorig').click();
    await answerBox('您没有选中任何"已选择的伪原创规则"');

    await section(4);
    await editor.locator('#viewFormatDir').click();
    await dialogOpened(1);
    await until('folder listed', async () => (await topDialog().locator('#current').inputValue()) === outFolder);
    await shot('dialog-folder-chooser');
    await topDialog().locator('#up').click();
    await until('parent listed', async () => (await topDialog().locator('#current').inputValue()) === path.dirname(outFolder));
    await topDialog().locator('#Cancel').click();
    await dialogCount(0);
    assert.equal(await editor.locator('#LocalPath').inputValue(), outFolder);
  });
} finally {
  fs.rmSync(outFolder, { recursive: true, force: true });
  await finish();
}
