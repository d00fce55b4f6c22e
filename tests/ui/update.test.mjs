// The update dialog in the browser: the real Update serves its page for a program folder
// whose stand-in collector runs; the page lists what the HTTPS update server has newer,
// 升级 shows the download progress in bytes and percent, then the install is done, the
// collector runs again in its new version and 关闭 ends Update.
// Usage: node update.test.mjs <update_test_host>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { startUiTest, until as untilFor } from './harness.mjs';

const until = (what, fn, ms = 30000) => untilFor(what, fn, ms, 100);

const { cpp, ready, context, check, finish } = await startUiTest();
const setup = JSON.parse(ready);

const update = spawn(setup.update, [setup.argument], {
  env: { ...process.env, RIZEDE_CA_FILE: setup.ca, RIZEDE_UPDATE_STOP_MS: '5000', DISPLAY: '' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const updateLines = [];
readline.createInterface({ input: update.stdout }).on('line', (l) => updateLines.push(l));
const updateExit = new Promise((resolve) => update.on('exit', (code) => resolve(code)));

const requested = [];
context.on('request', (r) => requested.push(r.url()));

const page = await context.newPage();
const dialog = page.frameLocator('#overlays iframe');
const text = (id) => dialog.locator('#' + id).textContent();
const rows = () => dialog.locator('#rows tr').evaluateAll((trs) =>
  trs.map((tr) => [...tr.children].map((td) => td.textContent)));

try {
  await check('Update prints its own address and serves the dialog there', async () => {
    const line = await until('address line', async () => updateLines.find((l) => l.startsWith('open: ')));
    const address = line.slice(6);
    const m = /^http:\/\/r[0-9a-f]{16}\.localhost:(\d+)\/\?token=[0-9a-f]{32}$/.exec(address);
    assert.ok(m, address);
    // Without the token nothing is served.
    const bare = await fetch(`http://127.0.0.1:${m[1]}/Html/Update.html`);
    assert.equal(bare.status, 401);
    await page.goto(address);
    await dialog.locator('#dlg').waitFor();
    assert.equal(await page.locator('.dialog-title span').textContent(), '在线升级');
  });

  await check('the list: names, versions and states as text, the tip, 升级 enabled', async () => {
    await until('list', async () => (await text('status')) === '当前有以下可用更新');
    assert.deepEqual(await rows(), [
      ['Rizede', '2.0', '等待下载中'],
      ['Help', '2.0', '等待下载中'],
      ['Big', '1.0', '等待下载中'],
      ['<b>粗体</b><img src=x>', '1.0', '等待下载中'],
    ]);
    // Names from the server are text: no markup of theirs became elements.
    assert.equal(await dialog.locator('#rows b, #rows img').count(), 0);
    assert.equal(await dialog.locator('#tip').inputValue(), '修复若干问题 <script>alert(1)</script>');
    assert.equal(await dialog.locator('#btnUpgrade').isEnabled(), true);
    assert.equal(await dialog.locator('#progressBox').isVisible(), false);
  });

  let seenPercent = -1;
  await check('升级: progress in bytes and percent while the big file comes', async () => {
    await dialog.locator('#btnUpgrade').click();
    await until('upgrading', async () => (await text('btnUpgrade')) === '升级中...');
    assert.equal(await dialog.locator('#btnUpgrade').isEnabled(), false);
    assert.equal(await dialog.locator('#progressBox').isVisible(), true);
    // The big file's server pauses half-way: the page shows it part done. Text, bar and rows
    // are read at one moment, so the download going on cannot mix two states.
    const snap = await until('part of the big file', async () => {
      const s = await dialog.locator('#dlg').evaluate(() => ({
        text: document.getElementById('progressText').textContent,
        value: document.getElementById('progress').value,
        max: document.getElementById('progress').max,
        states: [...document.querySelectorAll('#rows tr')].map((tr) => tr.children[2].textContent),
      }));
      const m = /^Big：(\d+) \/ 2097152 字节（(\d+)%）/.exec(s.text);
      return m && Number(m[2]) > 0 && Number(m[2]) < 100 ? { ...s, done: Number(m[1]), percent: Number(m[2]) } : null;
    });
    seenPercent = snap.percent;
    assert.equal(Math.floor(snap.done * 100 / 2097152), seenPercent);
    assert.deepEqual([snap.value, snap.max], [200 + seenPercent, 400]);
    assert.deepEqual(snap.states, ['下载成功', '下载成功', '等待下载中', '等待下载中']);
  });

  await check('done: installed, the collector restarted in its new version, its address shown', async () => {
    await until('finished', async () => (await text('status')) === '软件升级完成，请关闭此窗口', 60000);
    assert.deepEqual((await rows()).map((r) => r[2]), ['下载成功', '下载成功', '下载成功', '下载成功']);
    const link = await until('collector link', async () => (await text('collector')) || null);
    assert.match(link, /^http:\/\/127\.0\.0\.1:9\/\?token=fake-\d+$/);
    assert.equal(await dialog.locator('#collector').getAttribute('href'), link);
    assert.equal(await text('btnCancel'), '关闭');
    const state = await cpp('state');
    assert.equal(state.rizedeIsNew, true);
    assert.equal(state.rizedeMode, 0o755);
    assert.equal(state.help, 'help 2.0\n');
    assert.equal(state.helpMode, 0o640);
    assert.equal(state.bigIsRight, true);
    assert.equal(state.cacheLeft, false);
    assert.deepEqual(state.versions, { Rizede: '2.0', Help: '2.0', Big: '1.0', '<b>粗体</b><img src=x>': '1.0' });
    assert.equal(state.log[1], `stop ${setup.collector}`);
    const restarted = Number(state.log[2].split(' ')[1]);
    assert.equal(state.log[2], `start ${restarted} 2.0`);
    assert.deepEqual(state.running, [restarted]);
    assert.equal(link, `http://127.0.0.1:9/?token=fake-${restarted}`);
    // The collector's address was opened in a new tab as well.
    await until('collector tab', async () => requested.includes(link), 10000);
    assert.ok(updateLines.some((l) => l.startsWith(`stop: Rizede pid ${setup.collector} ended`)), updateLines.join('\n'));
  });

  await check('关闭 ends Update with exit code 0', async () => {
    await dialog.locator('#btnCancel').click();
    const code = await Promise.race([updateExit, new Promise((r) => setTimeout(() => r('timeout'), 20000))]);
    assert.equal(code, 0);
    // The shell says the program is gone (told so, or its connection lost).
    await page.locator('#notice').waitFor({ state: 'visible', timeout: 10000 });
  });
} finally {
  if (update.exitCode === null) update.kill('SIGKILL');
  await finish();
}
