// Browser tests of what a new user trips over: a command acts on the job it was given for
// while background runs start, options out of range are refused at their fields, the run's
// summary tells the true state and why pages failed, a broken pattern stops the run before
// any download, and a reloaded tree keeps its boxes and shows no stale menu.
// Screenshots of the run page's progress bar, its kept runs and of the tree with its run
// states go to <build folder>/screenshots/.
// Usage: node newuser.test.mjs <collector_test_host> [build folder]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const shots = process.argv[3] ? path.join(process.argv[3], 'screenshots') : '';
if (shots) fs.mkdirSync(shots, { recursive: true });
const screenshot = async (name) => { if (shots) await page.screenshot({ path: path.join(shots, name) }); };
const { cpp, ready: address, context, check, finish } = await startUiTest();

const until = (what, fn, ms = 30000) => untilFor(what, fn, ms, 100);

// A loopback port nothing listens on: a site that is down.
async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

const page = await context.newPage();
const left = () => page.frameLocator('#left iframe');
const box = () => page.frameLocator('#overlays iframe');
const tabOf = async (key) => (await cpp('tabs')).find((t) => t.key === key);
const frameOfJob = async (key) => page.frameLocator(`#page-${(await tabOf(key)).page}`);
const tool = (id) => page.locator(`#toolbar .tool[data-cmd="${id}"]`);
const enabled = async (id) => !(await tool(id).getAttribute('class')).includes('disabled');
const noDialog = async () => (await page.locator('#overlays .dialog').count()) === 0;
// The tree is reloaded when jobs change: it is used once the program listens to it again
// (and has written into it what the tree file does not hold).
const treeReady = () => untilComplete(page, '#left iframe');
async function selectJob(jobId) {
  await left().locator(`tr[id$="_${jobId}"] td.name`).waitFor();
  await treeReady();
  await left().locator(`tr[id$="_${jobId}"] td.name`).click();
  try {
    await until(`${jobId} selected`, async () => (await cpp('selection')).jobs.join() === jobId);
  } catch (e) {
    console.log('     selection:', JSON.stringify(await cpp('selection')), await left().locator('tr[selectState="yes"]').count(),
      JSON.stringify(await cpp('tabs')), await page.locator('#overlays .dialog').count());
    throw e;
  }
}
async function startJob(jobId) {
  await selectJob(jobId);
  await until('start enabled', async () => enabled(9500));
  await tool(9500).click();
  await until(`${jobId} page`, async () => (await tabOf(jobId)) !== undefined);
}
const finished = (jobId) => until(`${jobId} finished`, async () => (await tabOf(jobId))?.title.startsWith('[停止]'), 60000);
let siteId = '';

try {
  await page.goto(address);
  await left().locator('#jobtable').waitFor();
  await tool(10007).click();
  await until('dialog ready', async () => box().locator('#siteName').evaluate((e) => document.activeElement === e));
  await box().locator('#siteName').fill('新手站');
  await box().locator('#btnOk').click();
  await until('site row', async () => (await left().locator('tr.site', { hasText: '新手站' }).count()) === 1);
  siteId = (await cpp('sites')).find((s) => s.name === '新手站').id;
  for (const [id, name, folder] of [['keep-1', '保留任务', 'slow'], ['gone-1', '删除任务', 'news']]) {
    assert.ok(await cpp('store-job', id, name, siteId, '新手站', folder));
    await left().locator(`tr[id$="_${id}"]`).waitFor();
  }

  await check('delete while another job starts in the background: the named job goes, the other stays', async () => {
    await treeReady();
    await left().locator('tr[id$="_gone-1"] td.name').click({ button: 'right' });
    await left().locator('#menu').waitFor({ state: 'visible' });
    await left().locator('#cmd10003').click();
    // The question names the job it is about.
    await box().locator('#msgText', { hasText: '“删除任务”' }).waitFor();
    // Meanwhile another job starts by itself (as a plan starts it) and runs.
    await cpp('queue-job', 'keep-1');
    await until('keep-1 running', async () => (await cpp('running')) === 1);
    await left().locator('tr[id$="_keep-1"] .runstate', { hasText: '运行中' }).waitFor();
    assert.deepEqual((await cpp('selection')).jobs, ['gone-1']);  // the selection stayed
    await box().locator('#btnOk').click();
    await until('gone-1 deleted', async () => (await left().locator('tr[id$="_gone-1"]').count()) === 0);
    const jobs = (await cpp('sites')).find((s) => s.id === siteId).jobs;
    assert.deepEqual(jobs, ['keep-1']);
    assert.ok(await tabOf('keep-1'));
  });

  await check('pause and stop: the summary tells the true state', async () => {
    await selectJob('keep-1');
    if (await cpp('running')) {
      await until('stop enabled', async () => enabled(9502));
      await tool(9502).click();
      await until('not running', async () => (await cpp('running')) === 0);
    }
    await until('start enabled', async () => enabled(9500));
    await tool(9500).click();
    await until('running again', async () => (await tabOf('keep-1'))?.title === '[运行中]保留任务');
    const f = await frameOfJob('keep-1');
    await f.locator('#log span#log4').waitFor();
    // The progress bar and the time left from the step's pace.
    await f.locator('#eta', { hasText: '剩余约' }).waitFor();
    assert.ok(Number(await f.locator('#progress').getAttribute('value')) > 0);
    await screenshot('run-page-progress.png');
    await until('pause enabled', async () => enabled(9503));
    await tool(9503).click();
    await f.locator('#logcount', { hasText: '状态：已暂停' }).waitFor();
    await tool(9500).click();  // resumes
    await f.locator('#logcount', { hasText: '状态：运行中' }).waitFor();
    await until('stop enabled', async () => enabled(9502));
    await tool(9502).click();
    await f.locator('#logcount', { hasText: '状态：已停止' }).waitFor();
    await until('not running', async () => (await cpp('running')) === 0);
    await left().locator('tr[id$="_keep-1"] .runstate', { hasText: '上次(已停止)' }).waitFor();
  });

  await check('run history: the run page lists the kept runs and shows one through the same renderer', async () => {
    const f = await frameOfJob('keep-1');
    await f.locator('#ShowHistory').click();
    const items = f.locator('#runList li[id^="run-"]');
    await until('runs listed', async () => (await items.count()) >= 2);
    assert.equal(await f.locator('#log').isVisible(), false);
    assert.match(await items.first().textContent(), /已停止 +成功\d+ 失败\d+ 重复\d+/);
    await items.first().click();
    await f.locator('#runLog .line', { hasText: '当前任务被用户暂停' }).waitFor();
    await f.locator('#runLog .line', { hasText: '当前任务被用户停止' }).waitFor();
    assert.match(await f.locator('#runHead').textContent(), /已停止.*保留任务/);
    // Built from elements as the live lines are: colours, weights and links are kept.
    assert.ok(await f.locator('#runLog .line :is(span[style*="color"], strong, a[href^="http"])').count() > 0);
    // The filter box works on the past run's lines too.
    await f.locator('#logFilter').fill('用户停止');
    await until('filtered', async () => (await f.locator('#runLog .line:visible').count()) === 1);
    await f.locator('#logFilter').fill('');
    await screenshot('run-history.png');
    await f.locator('#HideHistory').click();
    assert.equal(await f.locator('#log').isVisible(), true);
  });

  await check('options: -5 and "abc" are refused at their fields; a started job shows its page', async () => {
    await cpp('command', 32788);
    const options = await until('options tab', async () => (await cpp('tabs')).find((t) => t.kind === 3));
    const f = page.frameLocator(`#page-${options.page}`);
    await untilComplete(page, `#page-${options.page}`);
    await until('values filled', async () => (await f.locator('#maxJobCount').inputValue()) === '1');
    await f.locator('#maxJobCount').fill('-5');
    await f.locator('#maxRepeatCount').fill('abc');
    await f.locator('#Save').click();
    await f.locator('#maxJobCount + .rz-field-error', { hasText: '0到100之间的整数' }).waitFor();
    await f.locator('#maxRepeatCount + .rz-field-error', { hasText: '0到1000000之间的整数' }).waitFor();
    assert.equal(await f.locator('#saveTip').isVisible(), false);
    const value = (cfg, key) => (cfg.match(new RegExp(`<${key}>(?:<!\\[CDATA\\[)?(.*?)(?:\\]\\]>)?</${key}>`)) || [])[1];
    let cfg = await cpp('cfg');
    assert.equal(value(cfg, 'MaxJobCount'), '1');
    assert.equal(value(cfg, 'MaxRepeatCount'), '20');
    await f.locator('#maxJobCount').fill('2');
    await f.locator('#maxRepeatCount').fill('30');
    await f.locator('#Save').click();
    await f.locator('#saveTip').waitFor({ state: 'visible' });
    assert.equal(await f.locator('.rz-field-error').count(), 0);
    cfg = await cpp('cfg');
    assert.equal(value(cfg, 'MaxJobCount'), '2');
    assert.equal(value(cfg, 'MaxRepeatCount'), '30');
    await f.locator('#Cancel').click();
    await until('options closed', async () => !(await cpp('tabs')).some((t) => t.kind === 3));
    assert.ok(await cpp('store-job', 'news-2', '新闻任务', siteId, '新手站', 'news'));
    await left().locator('tr[id$="_news-2"]').waitFor();
    await startJob('news-2');
    await finished('news-2');
    const summary = await (await frameOfJob('news-2')).locator('#logcount').textContent();
    assert.match(summary, /状态：任务完成 .*成功：6条/);
  });

  await check('a site that is down: each failure says why and stays counted at the end', async () => {
    const down = `http://127.0.0.1:${await closedPort()}`;
    assert.ok(await cpp('store-job', 'down-1', '宕机任务', siteId, '新手站', 'news', down));
    await left().locator('tr[id$="_down-1"]').waitFor();
    await startJob('down-1');
    await finished('down-1');
    const f = await frameOfJob('down-1');
    const log = await f.locator('#log').textContent();
    assert.match(log, /采网址--列表页下载失败，出错的网址：http:\/\/127\.0\.0\.1:\d+\/news\/list\.html（原因：连接被拒绝\(connection refused\)）/);
    const summary = await f.locator('#logcount').textContent();
    assert.match(summary, /状态：任务完成 .*失败：1条/, summary);
  });

  await check('a broken pattern: one message naming label, pattern and position, nothing downloaded', async () => {
    assert.ok(await cpp('store-job', 'bad-1', '坏规则', siteId, '新手站', 'news'));
    await left().locator('tr[id$="_bad-1"]').waitFor();
    await cpp('label-pattern', 'bad-1', '内容', '<div id="body">(.*</div>');
    const before = await cpp('requests', '/news/');
    await startJob('bad-1');
    await finished('bad-1');
    const f = await frameOfJob('bad-1');
    const lines = await f.locator('#log .line').allTextContents();
    const named = lines.filter((l) => l.includes('正则表达式有误'));
    assert.equal(named.length, 1, lines.join('\n'));
    assert.match(named[0], /标签“内容”/);
    assert.match(named[0], /“<div id="body">\(\.\*<\/div>”第\d+个字符处出错/);
    assert.equal(await cpp('requests', '/news/'), before);
    assert.match(await f.locator('#logcount').textContent(), /状态：规则有误，未运行/);
  });

  await check('queued jobs keep their waiting mark when the tree is rebuilt', async () => {
    // Two long runs take both places (MaxJobCount 2 since the options check); a third waits.
    for (const [id, name, folder] of [['long-a', '长任务甲', 'slow'], ['long-b', '长任务乙', 'slow'], ['wait-1', '排队任务', 'plan']]) {
      assert.ok(await cpp('store-job', id, name, siteId, '新手站', folder));
      await left().locator(`tr[id$="_${id}"]`).waitFor();
    }
    await cpp('queue-job', 'long-a');
    await cpp('queue-job', 'long-b');
    await until('both running', async () => (await cpp('running')) === 2);
    await cpp('queue-job', 'wait-1');
    const mark = () => left().locator('tr[id$="_wait-1"] .runstate');
    await until('waiting', async () => (await mark().textContent()) === '等待中');
    // Storing another job rebuilds the tree page.
    assert.ok(await cpp('store-job', 'later-1', '后加任务', siteId, '新手站', 'plan'));
    await left().locator('tr[id$="_later-1"]').waitFor();
    await until('still waiting', async () => (await mark().textContent()) === '等待中');
    assert.equal(await cpp('queue'), 1);
    for (const id of ['long-a', 'long-b']) {
      await selectJob(id);
      await until('stop enabled', async () => enabled(9502));
      await tool(9502).click();
    }
    await finished('wait-1');
    await until('last run shown', async () => (await mark().textContent()).startsWith('上次'));
  });

  await check('the tree\'s context menu from the keyboard: arrows move, Escape closes, Enter runs the item', async () => {
    const menu = left().locator('#menu');
    const active = async () => {
      const item = left().locator('#menu li.active');
      return (await item.count()) ? item.getAttribute('id') : null;
    };
    await treeReady();
    await left().locator('tr[id$="_news-2"] td.name').click({ button: 'right' });
    await menu.waitFor({ state: 'visible' });
    const ids = await left().locator('#menu li[id]:not(.disabled)').evaluateAll((els) => els.map((e) => e.id));
    assert.ok(ids.includes('cmd10001'), ids.join());
    for (const [key, want] of [['ArrowDown', ids[0]], ['ArrowDown', ids[1]], ['End', ids.at(-1)], ['ArrowDown', ids[0]],
      ['ArrowUp', ids.at(-1)], ['Home', ids[0]]]) {
      await page.keyboard.press(key);
      assert.equal(await active(), want, key);
    }
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
    // Enter on 编辑规则 opens the job's editor.
    await left().locator('tr[id$="_news-2"] td.name').click({ button: 'right' });
    await menu.waitFor({ state: 'visible' });
    for (let i = 0; i < 20 && (await active()) !== 'cmd10001'; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const editor = await until('editor tab', async () => (await cpp('tabs')).find((t) => t.kind === 1 && t.key === 'news-2'));
    await menu.waitFor({ state: 'hidden' });
    await page.locator(`.tab[data-page="${editor.page}"]`).dblclick();
    await until('editor closed', async () => !(await cpp('tabs')).some((t) => t.kind === 1));
  });

  await check('reload: boxes as stored, no stale menu; a site box sets its jobs\' boxes', async () => {
    const publish = left().locator(`[id="${siteId}_j_news-2_ck3"]`);
    await treeReady();
    await publish.check();
    await until('publish stored', async () => (await cpp('job-flags', 'news-2')).join() === '1,1,1');
    await left().locator('tr[id$="_news-2"] td.name').click({ button: 'right' });
    await left().locator('#menu').waitFor({ state: 'visible' });
    await page.reload();
    await left().locator('#jobtable').waitFor();
    await left().locator(`[id="${siteId}_j_news-2_ck3"]`).waitFor();
    await treeReady();  // the program's journal is replayed by now
    assert.equal(await left().locator('#menu').isVisible(), false);
    assert.equal(await left().locator(`[id="${siteId}_j_news-2_ck3"]`).isChecked(), true);
    // A click anywhere works (no menu in the way), and the site's 内容 box clears its jobs'.
    await left().locator(`[id="${siteId}_s_ck2"]`).uncheck();
    await until('jobs cleared', async () => (await cpp('job-flags', 'news-2')).join() === '1,0,1');
    for (const id of ['keep-1', 'news-2', 'down-1', 'bad-1'])
      assert.equal(await left().locator(`[id="${siteId}_j_${id}_ck2"]`).isChecked(), false, id);
    await page.reload();
    await left().locator(`[id="${siteId}_j_news-2_ck2"]`).waitFor();
    await treeReady();
    assert.equal(await left().locator(`[id="${siteId}_j_news-2_ck2"]`).isChecked(), false);
    assert.equal(await left().locator(`[id="${siteId}_s_ck2"]`).isChecked(), false);
    // The last run of each job that ran is shown on its row.
    await left().locator('tr[id$="_news-2"] .runstate', { hasText: '上次 成功6 失败0' }).waitFor();
    await left().locator('tr[id$="_down-1"] .runstate', { hasText: '失败1' }).waitFor();
    await left().locator('tr[id$="_bad-1"] .runstate', { hasText: '上次(规则有误)' }).waitFor();
    // The filter box keeps the matching jobs and their site.
    await left().locator('#treeFilter').fill('宕机');
    await until('filtered', async () => !(await left().locator('tr[id$="_news-2"]').isVisible()));
    assert.equal(await left().locator('tr[id$="_down-1"]').isVisible(), true);
    assert.equal(await left().locator('tr.site', { hasText: '新手站' }).isVisible(), true);
    await left().locator('#treeFilter').fill('');
    await screenshot('tree-last-runs.png');
  });
} finally {
  await finish();
}
