// Shared pieces of the browser tests: the test host's line protocol, headless chromium with
// the flags this machine needs, and polling until a condition holds.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The content security policy every answer of the UI server carries.
export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

// Starts a test host program that answers one JSON command per line with "OK <json>".
export function startHost(program) {
  const host = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: host.stdout });
  const waiting = [];
  const early = [];
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w(line);
    else early.push(line);
  });
  const nextLine = () =>
    new Promise((resolve) => (early.length ? resolve(early.shift()) : waiting.push(resolve)));
  async function cpp(...args) {
    host.stdin.write(JSON.stringify(args) + '\n');
    const line = await nextLine();
    if (!line.startsWith('OK ')) throw new Error(`host: ${args[0]}: ${line}`);
    return JSON.parse(line.slice(3));
  }
  return { host, nextLine, cpp };
}

// Headless chromium in a fresh profile; without the background-networking flags it keeps
// trying hosts this machine cannot reach.
export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import(path.join(here, 'node_modules/playwright-core/index.mjs')));
  } catch (e) {
    console.error('playwright-core is missing: run scripts/setup.sh (it installs tests/ui/node_modules)');
    process.exit(1);
  }
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'rz-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, close };
}

// The frame of a browser test: the test host named first on the command line is started and,
// once it says READY, a browser. `ready` is what followed READY. `check` runs one named check:
// a failure is printed and counted (`onFailure` runs first, for a screenshot; with
// `stopAfterFailure` the later checks are skipped, as when each builds on the one before).
// `finish` closes the browser, ends the host and the process, with 1 after a failed check.
export async function startUiTest({ stopAfterFailure = false, onFailure = null } = {}) {
  const { host, nextLine, cpp } = startHost(process.argv[2]);
  const exited = new Promise((r) => host.on('exit', r));
  const line = await nextLine();
  if (!line.startsWith('READY ')) throw new Error('host did not start: ' + line);
  const browser = await launchBrowser();
  let failures = 0;
  async function check(name, fn) {
    if (stopAfterFailure && failures) {
      console.log(`skip ${name}`);
      return;
    }
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (e) {
      failures++;
      if (onFailure) await Promise.resolve().then(onFailure).catch(() => {});
      console.log(`FAIL ${name}\n     ${e && e.stack ? e.stack.split('\n').slice(0, 12).join('\n     ') : e}`);
    }
  }
  async function finish() {
    await browser.close();
    host.stdin.end('["quit"]\n');
    await exited;
    console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
    process.exit(failures ? 1 : 0);
  }
  return { host, cpp, ready: line.slice(6), browser, context: browser.context, check, finish };
}

export async function until(what, fn, ms, step) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, step));
  }
  throw new Error(`gave up waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Waits until the program has filled the page of the newest frame matching `frames` (a
// selector in the shell) and listens to it. A page's elements are there as soon as its
// document loads, but until then a click can go unheard and a field filled in by the test be
// overwritten by the program's own fill.
export async function untilComplete(page, frames, ms = 30000) {
  await page.waitForFunction((css) => {
    const all = document.querySelectorAll(css);
    return all.length > 0 && all[all.length - 1].dataset.complete === '1';
  }, frames, { timeout: ms });
}

// The shell's dialogs on `page`, waited for with the test's `until`: how many are open, the
// top one, a dialog just opened and a message box answered.
export function dialogHelpers(page, until) {
  const dialogs = () => page.locator('#overlays .dialog');
  const topDialog = () => page.frameLocator('#overlays iframe').last();
  async function dialogCount(n) {
    await until(`${n} dialogs`, async () => (await dialogs().count()) === n);
  }
  // A dialog just opened, once the program has filled it and listens to it: a field filled in
  // before would be overwritten and a click go unheard.
  async function dialogOpened(n) {
    await dialogCount(n);
    await untilComplete(page, '#overlays iframe');
  }
  // The message box on top: its text, then `button`; it closes, leaving one dialog fewer.
  async function answerBox(text, button = '#btnOk', before = 1) {
    const box = topDialog();
    await box.locator('#msgText', { hasText: text }).waitFor();
    await box.locator(button).click();
    await dialogCount(before - 1);
  }
  return { dialogs, topDialog, dialogCount, dialogOpened, answerBox };
}
