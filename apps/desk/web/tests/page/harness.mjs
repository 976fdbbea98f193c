// Page tests: the built page in Chromium, served from 127.0.0.1 under the window shell's own
// content security policy, with a stand-in for the shell's injected interface.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
export const webDir = resolve(here, '../..');
const repoRoot = resolve(webDir, '../../..');

// ---- building -------------------------------------------------------------------------------

// The product page, or the same page with the stand-in plug-ins of fixture/plugins.tsx in place
// of the frame's own plug-in table.
export async function buildPage(outDir, { fixture = false } = {}) {
  const realPlugins = join(webDir, 'src/frame/plugins.ts');
  const swap = {
    name: 'page-test-plugins',
    enforce: 'pre',
    async resolveId(source, importer, options) {
      const found = await this.resolve(source, importer, { ...options, skipSelf: true });
      return found && found.id === realPlugins ? join(here, 'fixture/plugins.tsx') : null;
    },
  };
  await build({
    root: webDir,
    configFile: join(webDir, 'vite.config.ts'),
    logLevel: 'warn',
    plugins: fixture ? [swap] : [],
    build: { outDir, emptyOutDir: true },
  });
}

// ---- serving --------------------------------------------------------------------------------

// The policy the window shell sends with every asset, read from its source so the two agree.
export async function shellPolicy() {
  const header = await readFile(join(repoRoot, 'apps/desk/shell/lib/page_wire.hpp'), 'utf8');
  const match = header.match(/CONTENT_SECURITY_POLICY\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!match) throw new Error('no content security policy found in the page wire of the shell');
  return [...match[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export async function serve(dir, policy) {
  const root = resolve(dir);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': policy,
        'X-Content-Type-Options': 'nosniff',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// ---- the stand-in shell ---------------------------------------------------------------------

// Runs in the page before its own script. Answers are looked up by command name:
// {ok: value} answers value as JSON text, {text: raw} answers raw text, {err: text} rejects,
// {hold: true} stays pending until the test releases it; a name without an answer is refused
// the way the back end refuses it. Every call is recorded with its parsed arguments, and every
// output channel the page makes can be sent messages.
function installStandIn(answers) {
  const listeners = new Map();
  const held = new Map();
  const channels = new Map();
  let nextId = 1;
  const standIn = {
    answers,
    calls: [],
    held,
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.callback(JSON.stringify(payload));
    },
    // Delivers a message on an output channel the page made, as the back end would.
    send(channel, message) {
      channels.get(channel)?.(JSON.stringify(message));
    },
    listening(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
    release(cmd, answer) {
      const pending = held.get(cmd) ?? [];
      held.delete(cmd);
      for (const settle of pending) settle(answer);
    },
  };
  const settle = (answer, resolve, reject) => {
    if ('err' in answer) reject(answer.err);
    else if ('text' in answer) resolve(answer.text);
    else resolve(JSON.stringify(answer.ok));
  };
  window.__QUARNEL__ = {
    invoke(cmd, argsJson) {
      standIn.calls.push({ cmd, args: JSON.parse(argsJson) });
      const answer = standIn.answers[cmd];
      return new Promise((resolve, reject) => {
        if (answer === undefined) reject(`Command ${cmd} not found`);
        else if (answer.hold) {
          const pending = held.get(cmd) ?? [];
          pending.push((later) => settle(later, resolve, reject));
          held.set(cmd, pending);
        } else settle(answer, resolve, reject);
      });
    },
    listen(event, callback) {
      const id = nextId++;
      listeners.set(id, { event, callback });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    channel(callback) {
      const id = nextId++;
      channels.set(id, callback);
      return id;
    },
  };
  window.__standIn = standIn;
}

export const FRESH_SNAPSHOT = {
  ts: 1_765_000_000,
  stale_seconds: 4,
  manager_alive: true,
  uptime_sec: 3725,
  uptime_fmt: '1h02m',
  header: { done: 3, total: 9, active: 2, pct: 33 },
  queue: { qr_pending: 1, qr_clarify: 0, blocked_total: 0, fix_active: 0 },
  agents: [],
  groups: [],
  extended: { git: { branch: 'main' } },
};

export const DIGEST = {
  since_ts: 1_764_990_000,
  total: 12,
  errors: 1,
  by_kind: { task_claimed: 7, fix_blocked: 5 },
  top_kinds: [{ kind: 'task_claimed', n: 7 }],
  last_seen_ts: 1_764_990_000,
  now_ts: 1_765_000_000,
  first_run: false,
};

// What a stand-in answers unless a test says otherwise: a fresh snapshot, a digest and its
// watermark, and no update on offer. Everything else is refused as today's back end does.
export function defaultAnswers() {
  return {
    qn_snapshot: { ok: FRESH_SNAPSHOT },
    qn_digest: { ok: DIGEST },
    qn_mark_seen: { ok: 1_765_000_000 },
    'plugin:updater|check': { ok: null },
  };
}

// ---- the browser ----------------------------------------------------------------------------

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QUARNEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

const ACTION_TIMEOUT_MS = 5_000;

// A fresh page on the served build with its own stand-in; console errors and refused policies
// are collected for the test to look at. A benchmark on a busy machine may allow its steps longer.
export async function openPage(browser, url, { answers = {}, viewport = { width: 1280, height: 820 }, clock, timeoutMs = ACTION_TIMEOUT_MS } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(installStandIn, { ...defaultAnswers(), ...answers });
  await page.goto(url);
  await page.locator('.app-shell').waitFor();
  return { page, context, consoleErrors, pageErrors, close: () => context.close() };
}

export function calls(page, cmd) {
  return page.evaluate((name) => window.__standIn.calls.filter((c) => !name || c.cmd === name), cmd ?? null);
}

// Waits until fn answers a truthy value and returns it; fails with what it last saw.
export async function waitFor(what, fn, timeoutMs = ACTION_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

export async function waitForText(locator, wanted, what = 'text') {
  let seen = null;
  try {
    await waitFor(what, async () => {
      seen = await locator.textContent({ timeout: ACTION_TIMEOUT_MS });
      return wanted instanceof RegExp ? wanted.test(seen ?? '') : seen === wanted;
    });
  } catch {
    throw new Error(`${what}: got ${JSON.stringify(seen)}, wanted ${wanted}`);
  }
}

// ---- running --------------------------------------------------------------------------------

const TEST_TIMEOUT_MS = 60_000;

// Runs the tests one by one and prints one line each, then "N passed, N failed".
export async function runTests(tests) {
  let passed = 0;
  let failed = 0;
  for (const [name, fn] of tests) {
    let timer;
    try {
      await Promise.race([
        fn(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`took more than ${TEST_TIMEOUT_MS} ms`)), TEST_TIMEOUT_MS);
        }),
      ]);
      passed += 1;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${name}: ${error?.stack ?? error}`);
    } finally {
      clearTimeout(timer);
    }
  }
  return { passed, failed };
}
