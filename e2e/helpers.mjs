// Shared fixtures of the browser tests: the build's programs (the real quenvar,
// the stand-in account service, the scripted core), Debian's Chromium driven by
// playwright-core, and a few waiting helpers. Everything listens on 127.0.0.1.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

export function buildDir() {
  const dir = process.env.QUENVAR_BUILD_DIR;
  if (!dir) throw new Error('QUENVAR_BUILD_DIR must name the build directory (e2e/run.sh BUILD)');
  return path.resolve(dir);
}

// The page's build-time settings, as the build directory was configured.
export function pageSettings() {
  const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
  const value = (name) => {
    const m = cache.match(new RegExp('^' + name + ':[A-Z]+=(.*)$', 'm'));
    if (!m) throw new Error(name + ' is missing from CMakeCache.txt');
    return m[1];
  };
  return {
    siteURL: value('QUENVAR_SITE_URL'),
    botLink: value('QUENVAR_TELEGRAM_BOT_LINK'),
    botHandle: value('QUENVAR_TELEGRAM_BOT_HANDLE'),
    exitIPServiceURL: value('QUENVAR_EXIT_IP_SERVICE_URL'),
  };
}

// Where a connect's exit address probe can be answered on this machine: the
// build's address-echo setting when it names a loopback address, else null (a
// connect that reaches the probe would then ask a public service).
export function loopbackProbe() {
  let u;
  try {
    u = new URL(pageSettings().exitIPServiceURL);
  } catch (e) {
    return null;
  }
  if (u.protocol !== 'http:' || !['127.0.0.1', 'localhost'].includes(u.hostname) || !u.port) return null;
  return { url: u.href, port: Number(u.port) };
}

// A stand-in for the address-echo service on a given loopback port: answers
// every request with body, as the real one answers with the caller's address.
// The test build's connectivity check is asked here too, and answered as the
// real endpoint does: 204, no body.
// With failing set, every request is cut off unanswered: neither the probe
// nor the check gets through, as when the tunnel carries nothing.
export async function startEchoServer(port, body = '203.0.113.7\n') {
  const http = await import('node:http');
  const seen = [];
  const echo = { failing: false };
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url });
    if (echo.failing) {
      req.socket.destroy();
      return;
    }
    if (req.url === '/generate_204') {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return Object.assign(echo, {
    port: server.address().port,
    url: `http://127.0.0.1:${server.address().port}/`,
    requests: seen,
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  });
}

// The platform this build names itself by (-version, the status, the update
// manifest's key), and the other one.
export const PLATFORM = process.platform === 'darwin' ? 'macos' : 'linux';
export const OTHER_PLATFORM = PLATFORM === 'macos' ? 'linux' : 'macos';

export function screenshotPath(name) {
  const dir = path.join(buildDir(), 'e2e-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name + '.png');
}

const temps = [];
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenvar-e2e-' + prefix + '-'));
  temps.push(dir);
  return dir;
}

const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }
  for (const dir of temps) fs.rmSync(dir, { recursive: true, force: true });
});

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// Polls fn until it returns a truthy value; fails with what it last saw.
export async function waitFor(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error('timed out waiting for ' + what + ' (last: ' + String(last) + ')');
    }
    await sleep(50);
  }
}

// A child process whose output is kept, line by line.
class Child {
  constructor(file, args, options) {
    this.name = path.basename(file);
    this.proc = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    children.add(this.proc);
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        children.delete(this.proc);
        resolve({ code, signal });
      });
    });
    this.spawnError = new Promise((resolve) => this.proc.on('error', resolve));
    this.proc.stdout.setEncoding('utf8').on('data', (s) => { this.stdout += s; });
    this.proc.stderr.setEncoding('utf8').on('data', (s) => { this.stderr += s; });
  }

  async waitForLine(re, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let done = false;
    this.exited.then(() => { done = true; });
    for (;;) {
      const m = this.stdout.match(re);
      if (m) return m;
      if (done || Date.now() > deadline) {
        throw new Error(`${this.name} printed no line matching ${re}; stdout: ${this.stdout} stderr: ${this.stderr}`);
      }
      await sleep(20);
    }
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function jsonRequest(url, method, body) {
  const res = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// The stand-in account service (tests/standins/fake_account_service.cc),
// programmed through its /_control/ endpoints.
export async function startAccountService() {
  const child = new Child(path.join(buildDir(), 'standins', 'fake_account_service'), ['--port', '0']);
  const m = await child.waitForLine(/^PORT (\d+)$/m);
  const url = 'http://127.0.0.1:' + m[1];
  return {
    url,
    control: (p, body) => jsonRequest(url + '/_control/' + p, 'POST', body ?? {}),
    get: (p) => jsonRequest(url + '/_control/' + p, 'GET'),
    addAccount: async (account) => (await jsonRequest(url + '/_control/account', 'POST', account)).id,
    // The requests the client sent, outside /_control/.
    requests: () => jsonRequest(url + '/_control/requests', 'GET'),
    stop: () => child.stop(),
  };
}

const scriptedCore = () => path.join(buildDir(), 'standins', 'fake_singbox');
export function haveScriptedCore() { return fs.existsSync(scriptedCore()); }

// The scripted core's invocations, as it recorded them (a JSON object a line): all of them, or
// only the starts of one mode ("check" or "run").
export function coreCalls(app, mode) {
  const file = path.join(app.dataDir, 'fake_singbox.calls');
  if (!fs.existsSync(file)) return [];
  const calls = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim() !== '')
      .map((l) => JSON.parse(l));
  return mode === undefined ? calls : calls.filter((c) => c.event === 'start' && c.mode === mode);
}

// Whether pid is a process that still runs (a zombie does not).
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch (e) {
    return false;
  }
}

// A page's init script: every text the status line takes, in order, however briefly, which
// linesShown reads back.
export function lineRecorder() {
  window.__lines = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('st-conn');
    const note = () => {
      if (window.__lines.at(-1) !== el.textContent) window.__lines.push(el.textContent);
    };
    note();
    new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true });
  });
}
export const linesShown = (page) => page.evaluate(() => window.__lines);

// Runs the real quenvar from a directory of its own, beside a "sing-box" that is
// the scripted core, with HOME in home (a fresh one unless given, so that a test
// can restart the program over the same data directory).
export async function startApp({ service, home, env = {}, asNobody = false, probeBase, port } = {}) {
  const appDir = tempDir('app');
  const bin = path.join(appDir, 'quenvar');
  fs.copyFileSync(path.join(buildDir(), 'quenvar'), bin);
  fs.chmodSync(bin, 0o755);
  home = home ?? tempDir('home');
  // A port chosen here was free a moment ago; another program may take it before quenvar binds
  // it (the other test files run beside this one), and then quenvar says so and ends: it is
  // started again on another.
  const chosen = port === undefined;
  port = port ?? await freePort();
  const dataDir = path.join(home, 'Library', 'Application Support', 'Quenvar');
  if (haveScriptedCore()) {
    fs.copyFileSync(scriptedCore(), path.join(appDir, 'sing-box'));
    fs.chmodSync(path.join(appDir, 'sing-box'), 0o755);
    // The scripted core reads its script, and records its calls, in the data
    // directory; the program gives its core no environment but PATH, so the
    // file beside the core names the script.
    fs.writeFileSync(path.join(appDir, 'sing-box.script'), path.join(dataDir, 'fake_singbox.json') + '\n');
  }
  const childEnv = {
    ...process.env,
    HOME: home,
    ...env,
  };
  delete childEnv.SUDO_USER;  // the data directory must be the one under HOME
  let file = bin;
  // The block stays in memory, and the exit address probe may reach the
  // address-echo stand-in on loopback: the scripted core makes no tunnel.
  const argsFor = (p) => {
    let a = ['-test-dry-firewall', '-test-probes-any-route', '-headless', '-port', String(p), '-api', service ? service.url : 'http://127.0.0.1:9'];
    // The probe and the check ask this file's own address-echo stand-in.
    if (probeBase) a.push('-test-probe-base', probeBase);
    if (asNobody) a = ['--reuid=65534', '--regid=65534', '--clear-groups', bin, ...a];
    return a;
  };
  if (asNobody) {
    // A run without administrator rights, for the privilege banner.
    for (const dir of [appDir, home]) fs.chmodSync(dir, 0o777);
    file = 'setpriv';
  }
  let child;
  for (let tries = 1; ; tries++) {
    child = new Child(file, argsFor(port), { env: childEnv });
    try {
      await child.waitForLine(/^Quenvar Desktop UI: http:\/\/127\.0\.0\.1:\d+$/m);
      break;
    } catch (e) {
      await child.stop();
      if (!chosen || tries === 5 || !child.stderr.includes('address already in use')) throw e;
      port = await freePort();
    }
  }
  const url = `http://127.0.0.1:${port}/`;
  // The address line comes just before the server listens.
  await waitFor(async () => (await fetch(url + 'local/status')).ok, 'the local server');
  return {
    url,
    origin: `http://127.0.0.1:${port}`,
    port,
    home,
    dataDir,
    child,
    status: () => jsonRequest(url + 'local/status', 'GET'),
    stop: () => child.stop(),
  };
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch (e) { /* try the next name */ }
  }
  throw new Error('no Chromium found: install Debian\'s chromium or set CHROMIUM');
}

export async function launchBrowser() {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A new page in a context of its own. Dialogs are recorded and answered; every
// request the page makes is recorded too. setup(page) runs before the page loads.
export async function openPage(browser, app, { permissions, initScript, setup } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 1000 } });
  context.setDefaultTimeout(10000);
  if (permissions) await context.grantPermissions(permissions, { origin: app.origin });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const dialogs = [];
  const requests = [];
  const events = [];
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message(), defaultValue: d.defaultValue() });
    events.push('dialog');
    await d.accept();
  });
  page.on('request', (r) => {
    requests.push({
      method: r.method(),
      url: r.url(),
      body: r.postData(),
      type: r.headers()['content-type'] ?? null,
      at: Date.now(),
    });
    events.push('request ' + r.method() + ' ' + new URL(r.url()).pathname);
  });
  page.on('requestfinished', (r) => events.push('finished ' + new URL(r.url()).pathname));
  page.on('requestfailed', (r) => events.push('failed ' + new URL(r.url()).pathname));
  if (setup) await setup(page);
  await page.goto(app.url);
  return { context, page, dialogs, requests, events };
}

// The requests the page sent to one route, with their JSON bodies.
export function sent(requests, route) {
  return requests
      .filter((r) => new URL(r.url).pathname === route)
      .map((r) => ({ method: r.method, type: r.type, body: r.body === null ? null : JSON.parse(r.body) }));
}

export async function waitForDialog(dialogs, count = 1) {
  await waitFor(() => dialogs.length >= count, `dialog #${count}`);
  return dialogs[count - 1];
}

// The computed text colour of a selector.
export function colourOf(page, selector) {
  return page.locator(selector).evaluate((el) => getComputedStyle(el).color);
}

export const colours = {
  muted: 'rgb(148, 163, 184)',
  amber: 'rgb(245, 158, 11)',
  green: 'rgb(16, 185, 129)',
  red: 'rgb(239, 68, 68)',
};

export async function signInByCode(page, code) {
  await page.fill('#in-code', code);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/local/login'), { timeout: 15000 }),
    page.click('text=Войти по коду'),
  ]);
  if (answer.status() !== 200) {
    throw new Error(`sign-in with ${code} refused: ${answer.status()} ${await answer.text()}`);
  }
  await page.locator('#view-main').waitFor({ state: 'visible' });
}

// What the tests of one file run against: one Chromium, one stand-in account
// service and one address-echo stand-in on a port of its own (every program
// started through stand.app() asks it for the exit address and the network
// check), started before the file's first test; they and every program
// started through stand.app() are stopped after its last. Call it at the top of a test
// file; the fields are set once the tests run. Sign-in codes count up from
// firstCode.
export function useStand({ firstCode = 700001 } = {}) {
  let nextCode = firstCode;
  const stand = {
    browser: null,
    service: null,
    echo: null,
    apps: [],
    // The real program against this file's service (options as for startApp).
    async app(options = {}) {
      const app = await startApp({ service: stand.service, probeBase: stand.echo.url, ...options });
      stand.apps.push(app);
      return app;
    },
    // A fresh account with the given fields, a program, and a page (options as
    // for openPage) signed in to it.
    async signedIn({ account, ...pageOptions } = {}) {
      const code = String(nextCode++);
      const id = await stand.service.addAccount({ code, ...account });
      const app = await stand.app();
      const opened = await openPage(stand.browser, app, pageOptions);
      await signInByCode(opened.page, code);
      return { app, id, code, ...opened };
    },
  };
  before(async () => {
    stand.browser = await launchBrowser();
    stand.service = await startAccountService();
    stand.echo = await startEchoServer(0);
  });
  after(async () => {
    for (const app of stand.apps) await app.stop();
    await stand.browser?.close();
    await stand.service?.stop();
    await stand.echo?.stop();
  });
  return stand;
}
