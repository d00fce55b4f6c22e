// Browser test of the publish module managers and the tools, as a user builds a web module
// for a site: the fixture CMS (a login form that sets an HttpOnly session cookie, an article
// form with a per-form token). The login and the article post are captured through the HTTP
// request tool's proxy in a second browser tab, the token becomes a random value, the module
// is saved; a job on it fetches the CMS's categories (names decoded) and test-publishes. The
// same module is then built from pasted curl commands. Then the job editor's cookie button,
// and the link extractor. Screenshots go to <folder>/publishtools-*.png.
// Usage: node publishtools.test.mjs <publish_tools_test_host> <screenshot folder>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { dialogHelpers, startUiTest, until as untilFor, untilComplete } from './harness.mjs';

const shotFolder = process.argv[3];
fs.mkdirSync(shotFolder, { recursive: true });

// The steps build on each other: after a failure the rest are skipped.
const { cpp, ready: address, context, check, finish } = await startUiTest({
  stopAfterFailure: true,
  onFailure: () => page.screenshot({ path: path.join(shotFolder, 'publishtools-failed.png') }),
});
const page = await context.newPage();

const until = (what, fn, ms = 20000) => untilFor(what, fn, ms, 100);

const left = () => page.frameLocator('#left iframe');
const { dialogs, topDialog, dialogCount, dialogOpened, answerBox } = dialogHelpers(page, until);
const dialogAt = (n) => page.frameLocator('#overlays iframe').nth(n);
async function menu(key, id) {
  await page.locator(`#menubar .menu[data-key="${key}"]`).click();
  await page.locator(`#menubar [data-cmd="${id}"]`).click();
}
async function shot(name, target = page) {
  await target.screenshot({ path: path.join(shotFolder, `publishtools-${name}.png`) });
}

let cms = '';
let manager = null;  // the module manager's frame
let proxyTab = null;
let proxyBase = '';  // http://c….localhost:port

// The fields a user fills in for the CMS besides what the tool brings.
async function fillListAndAnswers(m) {
  await m.locator('#listurl').fill('category.php');
  await m.locator('#listcodestart').fill('<!--cats-->');
  await m.locator('#listcodeend').fill('<!--/cats-->');
  await m.locator('#listrex').fill('<option value="[分类ID]">[分类名称]</option>');
  await m.locator('#loginerror').fill('用户名或密码错误');
  await m.locator('#articleok').fill('发布成功');
  await m.locator('#articleerror').fill('发布失败');
}
// The token of the article form as a random value, and the article post as a template.
async function addTokenAndTemplate(m, base) {
  await m.locator('#AddRandList').click();
  await dialogOpened(2);
  const d = topDialog();
  await d.locator('#name', { hasText: '编辑随机值' }).waitFor();
  await d.locator('#url').fill('write.php');
  await d.locator('#codeBegin').fill('name="token" value="');
  await d.locator('#codeEnd').fill('"');
  await d.locator('#Save').click();
  await dialogCount(1);
  await until('random value listed', async () =>
    (await m.locator('#randlist option').allTextContents()).join() === '[登录随机值1]|write.php|name="token" value="|"');
  // The captured body holds the values typed by hand; the module gets the tags.
  assert.match(base, /^token=tk\d+&title=/);
  await m.locator('#articlepost').fill('token=[登录随机值1]&title=[DB:标题]&body=[DB:内容]&cat=[分类ID]');
}

try {
  await check('the web module manager opens from the menu on the shipped modules', async () => {
    cms = await cpp('cms');
    await page.goto(address);
    await left().locator('#jobtable').waitFor();
    await menu('T', 32796);
    await dialogOpened(1);
    manager = dialogAt(0);
    await until('modules listed', async () => (await manager.locator('#modulelist option').count()) >= 2);
    await until('first module shown', async () => (await manager.locator('#modulename').inputValue()) !== '');
    await manager.locator('#AddModule').click();
    await until('new module', async () => (await manager.locator('#modulename').inputValue()) === '新建1');
    await manager.locator('#saveTip').waitFor({ state: 'visible' });
    await manager.locator('#modulename').fill('测试CMS');
    await shot('manager');
  });

  await check('the login is captured through the proxy in another tab and taken over', async () => {
    await manager.locator('#autogetloginpost').click();
    await dialogOpened(2);
    const tool = topDialog();
    await tool.locator('#address').waitFor();
    await tool.locator('#address').fill(cms + 'login.html');
    await tool.locator('#browse').click();
    await tool.locator('#captureLink').waitFor({ state: 'visible' });
    const href = await tool.locator('#captureLink').getAttribute('href');
    assert.match(href, /^http:\/\/c[0-9a-f]{16}\.localhost:\d+\/\?token=[0-9a-f]{32}&go=/);
    [proxyTab] = await Promise.all([context.waitForEvent('page'), tool.locator('#captureLink').click()]);
    await proxyTab.waitForLoadState();
    proxyBase = new URL(proxyTab.url()).origin;
    assert.ok(proxyTab.url().endsWith('/login.html'), proxyTab.url());
    // The token went into an HttpOnly cookie: a page of the site cannot read it.
    assert.equal(await proxyTab.evaluate(() => document.cookie), '');
    await proxyTab.locator('#user').fill('editor');
    await proxyTab.locator('#pass').fill('p@ss 中');
    await Promise.all([proxyTab.waitForURL(/admin\.php$/), proxyTab.locator('#go').click()]);
    assert.match(await proxyTab.locator('body').textContent(), /管理后台/);
    // The site's session cookie stays in the proxy.
    assert.equal(await proxyTab.evaluate(() => document.cookie), '');
    await until('login post listed', async () => (await tool.locator('#posts option').count()) === 1);
    assert.match(await tool.locator('#cookies').inputValue(), /cms_session=s\d+x; Path=\/; HttpOnly/);
    assert.equal(await tool.locator('#postUrl').inputValue(), cms + 'login.php');
    assert.equal(await tool.locator('#postData').inputValue(), 'user=editor&pass=p%40ss+%E4%B8%AD');
    assert.match(await tool.locator('#cookieLine').inputValue(), /^Cookie: cms_session=s\d+x$/);
    await shot('http-tool');
    await tool.locator('#Take').click();
    await dialogCount(1);
    await until('login taken over', async () => (await manager.locator('#loginurl').inputValue()) === 'login.php');
    assert.equal(await manager.locator('#loginpost').inputValue(), 'user=editor&pass=p%40ss+%E4%B8%AD');
  });

  await check('closing the tool without taking anything leaves the fields as they were', async () => {
    await manager.locator('#autogetloginpost').click();
    await dialogOpened(2);
    await topDialog().locator('#posts option').first().waitFor({ state: 'attached' });
    await topDialog().locator('#Cancel').click();
    await dialogCount(1);
    assert.equal(await manager.locator('#loginurl').inputValue(), 'login.php');
    assert.equal(await manager.locator('#loginpost').inputValue(), 'user=editor&pass=p%40ss+%E4%B8%AD');
  });

  let captured = '';
  await check('the article post is captured and taken over after the question', async () => {
    // The user writes an article by hand on the site, through the proxy.
    await proxyTab.goto(`${proxyBase}/http/${new URL(cms).host}/write.php`);
    await proxyTab.locator('#title').fill('手写文章');
    await proxyTab.locator('#body').fill('正文 & 更多');
    await Promise.all([proxyTab.waitForLoadState(), proxyTab.locator('#publish').click()]);
    await until('the CMS took it', async () => (await cpp('accepted')).length === 1);
    await manager.locator('#autogetarticlepost').click();
    await dialogOpened(2);
    const tool = topDialog();
    await until('both posts listed', async () => (await tool.locator('#posts option').count()) === 2);
    await tool.locator('#posts').selectOption({ index: 1 });
    await until('article post chosen', async () => (await tool.locator('#postUrl').inputValue()) === cms + 'post.php');
    captured = await tool.locator('#postData').inputValue();
    await tool.locator('#Take').click();
    await answerBox('您获取的数据为以下：', '#btnOk', 3);
    await until('article taken over', async () => (await manager.locator('#articleurl').inputValue()) === 'post.php');
    assert.equal(await manager.locator('#articlepost').inputValue(), captured);
  });

  await check('random value, list settings and answers; the module is saved with its values', async () => {
    await fillListAndAnswers(manager);
    await addTokenAndTemplate(manager, captured);
    // An address with a scheme is refused at Save.
    await manager.locator('#refererlisturl').fill('https://elsewhere.example/admin/');
    await manager.locator('#Save').click();
    await answerBox('所有地址只填写网站地址后的后缀', '#btnOk', 2);
    await manager.locator('#refererlisturl').fill('');
    await manager.locator('#Save').click();
    await manager.locator('#saveTip').waitFor({ state: 'visible' });
    const m = await cpp('module', 'POST', '测试CMS');
    assert.ok(m, 'module file written');
    assert.equal(m.Type, 'POST');
    assert.equal(m.LoginUrl, 'login.php');
    assert.equal(m.LoginPost, 'user=editor&pass=p%40ss+%E4%B8%AD');
    assert.equal(m.ArticleUrl, 'post.php');
    assert.equal(m.ArticlePost, 'token=[登录随机值1]&title=[DB:标题]&body=[DB:内容]&cat=[分类ID]');
    assert.deepEqual(m.RandValue, [['[登录随机值1]', 'write.php', 'name="token" value="', '"']]);
    assert.deepEqual(m.ArticleOkStr, ['发布成功']);
    assert.equal((await cpp('modules', 'POST')).includes('新建1'), false);  // renamed, not copied
    await shot('manager-saved', page);
    await manager.locator('#Cancel').click();
    await dialogCount(0);
  });

  let editor = null;
  await check('a job on the module: the cookie line from the tool (kept when the tool is closed), the categories (names decoded), a test publish', async () => {
    assert.equal(await cpp('store-web-job', 'tooljob1', '工具任务', 'toolsite1', '工具站', '测试CMS'), true);
    // The tree is reloaded with the new job: it is used once the program listens to it again.
    await left().locator('tr[id$="_tooljob1"] td.name').waitFor();
    await untilComplete(page, '#left iframe');
    await left().locator('tr[id$="_tooljob1"] td.name').dblclick();
    editor = page.frameLocator('iframe[src*="EditJobView"]');
    await untilComplete(page, 'iframe[src*="EditJobView"]');
    await until('editor filled', async () => (await editor.locator('#JobName').inputValue()) === '工具任务');
    await editor.locator('#tab4').click();
    // The categories page needs a session: the cookie line comes from the HTTP request tool.
    await editor.locator('#isweblogin').check();
    await editor.locator('#webcookies').fill('old=1');
    await editor.locator('#autogetcookies').click();
    await dialogOpened(1);
    const tool = topDialog();
    await until('cookie line', async () => /^Cookie: cms_session=s\d+x$/.test(await tool.locator('#cookieLine').inputValue()));
    assert.equal(await tool.locator('#postUrl').isVisible(), false);  // the cookie line only
    // Closed without taking: the old line stays.
    await tool.locator('#Cancel').click();
    await dialogCount(0);
    assert.equal(await editor.locator('#webcookies').inputValue(), 'old=1');
    await editor.locator('#autogetcookies').click();
    await dialogOpened(1);
    await until('cookie line', async () => /^Cookie: /.test(await topDialog().locator('#cookieLine').inputValue()));
    const line = await topDialog().locator('#cookieLine').inputValue();
    await topDialog().locator('#Take').click();
    await answerBox('您获取的Cookies为以下：', '#btnOk', 2);
    await until('cookies filled', async () => (await editor.locator('#webcookies').inputValue()) === line);
    await editor.locator('#autogetlistids').click();
    await until('categories', async () => (await editor.locator('#weblistids option').count()) === 3);
    assert.deepEqual(await editor.locator('#weblistids option').allTextContents(), ['新闻', '体育 & 健康', '科技']);
    await editor.locator('#weblistids').selectOption({ label: '体育 & 健康' });
    await until('category id', async () => (await editor.locator('#weblistid').inputValue()) === '7');
    const before = (await cpp('accepted')).length;
    await editor.locator('#testarticle').click();
    await until('published', async () => (await cpp('accepted')).length === before + 1, 30000);
    const form = (await cpp('accepted')).at(-1);
    assert.equal(form.title, '工具测试标题');
    assert.equal(form.cat, '7');
    const answer = editor.frameLocator('#testarticleResult iframe');
    await answer.locator('body', { hasText: '发布成功' }).waitFor();
    await shot('test-publish');
  });

  await check('the same module built from pasted curl commands publishes too', async () => {
    await editor.locator('#webmodulesmanager').click();
    await dialogOpened(1);
    manager = dialogAt(0);
    await until('the job\'s module shown', async () => (await manager.locator('#modulename').inputValue()) === '测试CMS');
    await manager.locator('#AddModule').click();
    await until('new module', async () => (await manager.locator('#modulename').inputValue()) === '新建1');
    await manager.locator('#modulename').fill('粘贴CMS');
    const host = new URL(cms).host;
    // As the developer tools copy them ("Copy as cURL (bash)").
    const loginCurl = `curl '${cms}login.php' \\\n  -H 'Accept: text/html' \\\n` +
      `  -H 'Content-Type: application/x-www-form-urlencoded' \\\n  -H 'Origin: http://${host}' \\\n` +
      `  --data-raw 'user=editor&pass=p%40ss+%E4%B8%AD' \\\n  --compressed`;
    await manager.locator('#autogetloginpost').click();
    await dialogOpened(2);
    let tool = topDialog();
    await tool.locator('#pasteText').fill(loginCurl);
    await tool.locator('#parsePaste').click();
    await until('parsed', async () => (await tool.locator('#note').textContent()).startsWith('已读取：POST'));
    assert.equal(await tool.locator('#postUrl').inputValue(), cms + 'login.php');
    await tool.locator('#Take').click();
    await dialogCount(1);
    await until('login taken over', async () => (await manager.locator('#loginurl').inputValue()) === 'login.php');
    assert.equal(await manager.locator('#loginpost').inputValue(), 'user=editor&pass=p%40ss+%E4%B8%AD');

    const articleCurl = `curl '${cms}post.php' \\\n  -H 'Cookie: cms_session=s1x' \\\n` +
      `  -H 'content-type: multipart/form-data; boundary=----WebKitFormBoundaryQ' \\\n` +
      `  --data-raw $'------WebKitFormBoundaryQ\\r\\nContent-Disposition: form-data; name="token"\\r\\n\\r\\ntk99\\r\\n` +
      `------WebKitFormBoundaryQ\\r\\nContent-Disposition: form-data; name="title"\\r\\n\\r\\nit\\'s 中\\r\\n` +
      `------WebKitFormBoundaryQ--\\r\\n'`;
    await manager.locator('#autogetarticlepost').click();
    await dialogOpened(2);
    tool = topDialog();
    await tool.locator('#pasteText').fill(articleCurl);
    await tool.locator('#parsePaste').click();
    // (The tool offers the last captured post first: the pasted one replaces it.)
    await until('parsed', async () => (await tool.locator('#postData').inputValue()) === 'token=tk99&title=it%27s+%E4%B8%AD');
    assert.equal(await tool.locator('#postUrl').inputValue(), cms + 'post.php');
    assert.equal(await tool.locator('#cookieLine').inputValue(), 'Cookie: cms_session=s1x');
    await tool.locator('#Take').click();
    await answerBox('post: token=tk99', '#btnOk', 3);
    await until('article taken over', async () => (await manager.locator('#articleurl').inputValue()) === 'post.php');
    await fillListAndAnswers(manager);
    await addTokenAndTemplate(manager, 'token=tk99&title=x');
    await manager.locator('#Save').click();
    await manager.locator('#saveTip').waitFor({ state: 'visible' });
    await manager.locator('#Cancel').click();
    await dialogCount(0);
    const m = await cpp('module', 'POST', '粘贴CMS');
    assert.equal(m.LoginUrl, 'login.php');
    assert.equal(m.ArticleUrl, 'post.php');
    // The editor's module list was read again: the new module is there.
    await editor.locator('#webmodules').selectOption('粘贴CMS');
    const before = (await cpp('accepted')).length;
    await editor.locator('#testarticle').click();
    await until('published', async () => (await cpp('accepted')).length === before + 1, 30000);
  });

  await check('the link extractor lists a page\'s links through the template', async () => {
    const site = await cpp('links-site');
    await menu('T', 32799);
    await dialogOpened(1);
    const d = topDialog();
    await until('template', async () => (await d.locator('#template').inputValue()) === '[链接地址]\t[链接文本]');
    await d.locator('#address').fill(site + 'Dir/Index.html');
    await d.locator('#template').fill('[链接文本]=[链接地址]');
    await d.locator('#browse').click();
    await until('links', async () => (await d.locator('#result').inputValue()) !== '');
    assert.equal(await d.locator('#result').inputValue(),
      `相对=${site}Dir/Rel/A.html\n大写=${site}UP/B.HTML\n`);
    // The page itself only in the sandboxed preview.
    assert.equal(await d.locator('#pageView iframe').getAttribute('sandbox'), '');
    await shot('links');
    await d.locator('#Cancel').click();
    await dialogCount(0);
  });
} finally {
  await finish();
}
