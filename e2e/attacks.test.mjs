// Other web sites against the control server, in the Chromium the page tests
// use. While the control page is open and signed in, the user visits a page of
// another origin (another port of 127.0.0.1, or localhost) served by a small
// server of this file; that page tries to drive the local routes with the
// requests a browser lets any site send (simple POSTs, forms, images), to read
// the status, to frame the control page, and to reach the server through a DNS
// name rebound to 127.0.0.1. Each attempt must reach the server and be refused
// there, and change nothing: no bind or unbind at the account service, the same
// state.json and status, no core started or stopped. The control page on its own
// origin keeps working afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import {
  chromiumPath, coreCalls, haveScriptedCore, openPage, signInByCode, sleep, startApp, useStand,
  waitFor,
} from './helpers.mjs';

// How long a refused request is given to show an effect it should not have
// (a bind, an unbind, a core start) before the test looks for one.
const SETTLE_MS = 400;

const coreSkip = haveScriptedCore() ? false : 'standins/fake_singbox is not built';

const stand = useStand();
let site;

before(async () => {
  site = await startAttackerSite();
});

after(async () => {
  await site?.stop();
});

// The other site: pages registered by path, served as HTML to any host name
// it is reached by, so that one server stands for http://127.0.0.1:P and for
// http://localhost:P, two origins other than the control page's.
async function startAttackerSite() {
  const pages = new Map();
  const server = http.createServer((req, res) => {
    const page = pages.get(new URL(req.url, 'http://site').pathname);
    if (page === undefined) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', ...page.headers });
    res.end(page.html);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  let next = 0;
  return {
    // Serves html (with headers) under a fresh path; answers its address under host.
    add(host, html, headers = {}) {
      const p = `/attack-${++next}`;
      pages.set(p, { html, headers });
      return `http://${host}:${port}${p}`;
    },
    origin: (host) => `http://${host}:${port}`,
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const attackerHosts = ['127.0.0.1', 'localhost'];

let nextCode = 930001;
async function newAccount() {
  const code = String(nextCode++);
  await stand.service.addAccount({ code });
  return code;
}

// A running program, signed in through its page; stopped when the test ends, so
// that no other test's program talks to the account service meanwhile.
async function victim(t) {
  const code = await newAccount();
  const app = await startApp({ service: stand.service });
  t.after(() => app.stop());
  const opened = await openPage(stand.browser, app);
  t.after(() => opened.context.close());
  await signInByCode(opened.page, code);
  return { app, ...opened };
}

function readState(app) {
  return JSON.parse(fs.readFileSync(path.join(app.dataDir, 'state.json'), 'utf8'));
}

const coreRuns = (app) => coreCalls(app, 'run');

// The processes whose parent is pid (a started core, zombies included).
function childrenOf(pid) {
  const kids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch (e) {
      continue;  // ended meanwhile
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) kids.push(Number(entry));
  }
  return kids.sort();
}

// What an attack must leave as it was. The status's log lines are left out:
// they are the program's diary, not its state.
async function snapshot(v) {
  const { logs, ...status } = await v.app.status();
  return {
    state: readState(v.app),
    status,
    core: coreCalls(v.app),
    children: childrenOf(v.app.child.proc.pid),
    serviceSeen: (await stand.service.requests()).length,
  };
}

async function assertUnchanged(v, before) {
  await sleep(SETTLE_MS);
  // A process that is ending is still listed for a while: the children are
  // compared once they have settled, or as they stand at the deadline.
  const same = () => JSON.stringify(childrenOf(v.app.child.proc.pid)) === JSON.stringify(before.children);
  await waitFor(same, 'the program\'s child processes to settle').catch(() => {});
  const now = await snapshot(v);
  // Nothing at all reached the account service: no bind, no unbind, no
  // configuration fetch of a start, no log upload.
  const sent = (await stand.service.requests()).slice(before.serviceSeen).map((r) => r.method + ' ' + r.path);
  assert.deepEqual(sent, [], 'requests to the account service');
  assert.deepEqual(now.state, before.state, 'state.json');
  assert.deepEqual(now.status, before.status, 'the status');
  assert.deepEqual(now.core, before.core, 'the scripted core\'s invocations');
  assert.deepEqual(now.children, before.children, 'the program\'s child processes');
}

const lowerKeys = (headers) => Object.fromEntries(Object.entries(headers ?? {}).map(([k, v]) => [k.toLowerCase(), v]));

// Opens url in a new tab of context (a site the user visits while the control
// page is open) and gathers, until count of them have ended, the requests the
// tab sent to the control server (serverOrigin) and the server's answers, as the
// browser's network layer saw them on the wire: the browser's own headers
// (Origin, Sec-Fetch-Site, Host) and the status even of an answer it then kept
// from the page (an image blocked as JSON, a document refused to a frame).
// seen is what the page's own script found (its window.seen, awaited), when it
// sets one.
async function visit(context, serverOrigin, url, count) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, {});
    return byId.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => Object.assign(entry(e.requestId), {
    url: e.request.url, method: e.request.method, postData: e.request.postData ?? null,
  }));
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => { entry(e.requestId).sent = lowerKeys(e.headers); });
  cdp.on('Network.responseReceivedExtraInfo', (e) => Object.assign(entry(e.requestId), {
    status: e.statusCode, headers: lowerKeys(e.headers),
  }));
  cdp.on('Network.loadingFinished', (e) => { entry(e.requestId).ended = 'finished'; });
  cdp.on('Network.loadingFailed', (e) => { entry(e.requestId).ended = e.errorText; });
  // Not the icon the browser itself asks for once the tab shows the server's answer.
  const ours = () => [...byId.entries()].filter(([, e]) => e.url?.startsWith(serverOrigin + '/') &&
      new URL(e.url).pathname !== '/favicon.ico');
  const done = () => ours().filter(([, e]) => e.sent && e.status !== undefined && e.ended);

  // A frame of another site runs in a renderer of its own, whose requests
  // the page's own session may not report; Playwright follows every frame,
  // and its record stands in when the session saw fewer answers.
  const followed = [];
  const follow = (ended) => (request) => {
    if (request.url().startsWith(serverOrigin + '/') &&
        new URL(request.url()).pathname !== '/favicon.ico' &&
        !followed.some((f) => f.request === request)) {
      followed.push({ request, ended });
    }
  };
  page.on('requestfinished', follow('finished'));
  page.on('requestfailed', follow('failed'));

  // Only until the page commits: a form submitted at once navigates away.
  await page.goto(url, { waitUntil: 'commit' });
  await waitFor(() => done().length >= count || followed.length >= count,
      `${count} answer(s) of the control server to ${url} (seen: ${JSON.stringify(ours())})`, 5000);
  const answers = [];
  // Decided once: the session's reports may still arrive while the fallback
  // awaits, and the same request must not be counted from both records.
  const reported = done();
  if (reported.length < count) {
    // The headers as sent and received where the browser reports them; the ones
    // the request was made with when it never does. Generously: on a machine of
    // two processors the report took more than a second, and the headers the
    // request was made with lack the answer's protective ones.
    const within = (promise, fallback) =>
      Promise.race([promise, sleep(10000).then(() => fallback)]).catch(() => fallback);
    for (const { request, ended } of followed) {
      const sent = lowerKeys(await within(request.allHeaders(), request.headers()));
      const response = await within(request.response(), null);
      answers.push({
        method: request.method(),
        path: new URL(request.url()).pathname,
        origin: sent.origin ?? null,
        site: sent['sec-fetch-site'] ?? null,
        host: sent.host ?? null,
        contentType: sent['content-type'] ?? null,
        postData: request.postData(),
        status: response ? response.status() : undefined,
        headers: response ? lowerKeys(await within(response.allHeaders(), response.headers())) : {},
        ended: ended === 'finished' ? 'finished' : request.failure()?.errorText,
        body: null,
      });
    }
  }
  for (const [id, e] of reported.length >= count ? reported : []) {
    let body = null;
    if (e.ended === 'finished') {
      try {
        const b = await cdp.send('Network.getResponseBody', { requestId: id });
        body = b.base64Encoded ? Buffer.from(b.body, 'base64').toString('utf8') : b.body;
      } catch (err) {
        // The browser kept no body.
      }
      // A beacon's answer is dropped unread: the server sends no empty bodies.
      if (body === '') body = null;
    }
    answers.push({
      method: e.method,
      path: new URL(e.url).pathname,
      origin: e.sent.origin ?? null,
      site: e.sent['sec-fetch-site'] ?? null,
      host: e.sent.host ?? null,
      contentType: e.sent['content-type'] ?? null,
      postData: e.postData,
      status: e.status,
      headers: e.headers,
      ended: e.ended,
      body,
    });
  }
  let seen = null;
  try {
    seen = await page.evaluate(() => window.seen ?? null);
  } catch (e) {
    // The tab has navigated to the server's answer.
  }
  const frames = page.frames().map((f) => f.url());
  await cdp.detach();
  return { page, answers, seen, frames };
}

function describeAnswer(a) {
  const h = (v) => (v === null ? '(none)' : v);
  return `${a.method} ${a.path} (Host: ${h(a.host)}, Origin: ${h(a.origin)}, Sec-Fetch-Site: ${h(a.site)}, ` +
      `Content-Type: ${h(a.contentType)}) -> ${a.status} ${a.body === null ? '(body not kept)' : a.body.trim()}`;
}

// A refusal by this server: the status, its protective headers, no CORS
// permission, and (when the browser kept it) an {"error": ...} body only.
function assertRefused(a, statuses = [403]) {
  assert.ok(statuses.includes(a.status), describeAnswer(a));
  assert.equal(a.headers['x-frame-options'], 'DENY', describeAnswer(a));
  assert.equal(a.headers['content-security-policy'], "frame-ancestors 'none'", describeAnswer(a));
  assert.deepEqual(Object.keys(a.headers).filter((h) => h.startsWith('access-control-')), [],
      describeAnswer(a));
  if (a.body !== null) {
    const j = JSON.parse(a.body);
    assert.deepEqual(Object.keys(j), ['error'], describeAnswer(a));
    assert.match(j.error, /^forbidden: |^method not allowed$/, describeAnswer(a));
  }
}

// Sends a request to the server from here, as a local program (not a browser)
// would: no Origin, no Sec-Fetch-Site.
function direct(app, method, route, { body, contentType } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (body !== undefined) {
      headers['Content-Type'] = contentType;
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port: app.port, method, path: route, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (s) => { text += s; }).on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The control page on its own origin still drives the program: a toggle is
// stored and the status line is drawn.
async function assertPageStillToggles(v) {
  const was = readState(v.app).vpn_on;
  await v.page.click('#tg-vpn');
  await waitFor(async () => (await v.app.status()).vpn_on === !was, 'the page\'s toggle to be stored', 5000);
  // The file is written just after the status shows the change.
  await waitFor(() => readState(v.app).vpn_on === !was, 'the page\'s toggle in state.json', 5000);
  assert.equal(await v.page.textContent('#st-conn'), 'Отключён');
}

// ...and signs out (the unbind reaches the account service) and in again.
async function assertPageStillSignsOutAndIn(v) {
  const seen = (await stand.service.requests()).length;
  await v.page.click('text=Сменить аккаунт');
  await v.page.locator('#view-login').waitFor({ state: 'visible' });
  await waitFor(async () => (await stand.service.requests()).slice(seen).some((r) => r.path === '/api/v1/client/unbind'),
      'the unbind of the page\'s sign-out', 5000);
  assert.equal((await v.app.status()).logged_in, false);
  await signInByCode(v.page, await newAccount());
  assert.equal((await v.app.status()).logged_in, true);
}

const html = (body) => `<!doctype html><meta charset="utf-8"><title>another site</title><body>${body}</body>`;
const script = (code) => html(`<script>${code}</script>`);

// Attribute text for a form field.
const attr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

// A page with an auto-submitted form. With text/plain a browser sends
// "name=value\r\n": a name that opens a JSON object and a value that closes it
// make the body the JSON a route reads.
function autoForm(target, enctype, fields) {
  const inputs = fields.map(([n, val]) => `<input type="hidden" name="${attr(n)}" value="${attr(val)}">`).join('');
  return html(`<form id="f" method="POST" enctype="${enctype}" action="${attr(target)}">${inputs}</form>` +
      '<script>document.getElementById("f").submit();</script>');
}
// The one field whose text/plain encoding is the JSON of object: the name is
// the JSON up to an extra member's empty value, {"code":"1","pad":" , and the
// value closes it, "} , so the body reads {"code":"1","pad":"="}.
const jsonShaped = (object) => {
  const text = JSON.stringify({ ...object, pad: '' });
  return [[text.slice(0, -2), '"}']];
};

// Visits each attack's page (its HTML, served with its headers) on host and checks that
// the one POST it sends reaches the server's route and is refused there;
// expect(attack, answer) checks what else the test knows of that request.
// Returns the answers by attack name.
async function refusedPosts(t, v, host, attacks, expect) {
  const answers = {};
  for (const a of attacks) {
    const { page, answers: got } = await visit(v.context, v.app.origin, site.add(host, a.page, a.headers), 1);
    await page.close();
    assert.equal(got.length, 1, got.map(describeAnswer).join('\n'));
    const [answer] = got;
    t.diagnostic(`${a.name}: ${describeAnswer(answer)}`);
    assert.equal(answer.method, 'POST');
    assert.equal(answer.path, a.route);
    expect(a, answer);
    assertRefused(answer);
    answers[a.name] = answer;
  }
  return answers;
}

// The refused toggles and login bodies, sent by a local program, do what the
// attacks meant: the toggles change, and the login binds the intruder's account.
async function replayedDirectly(v, toggles, login, intruder) {
  assert.equal((await direct(v.app, 'POST', '/local/toggles',
      { body: toggles.postData, contentType: toggles.contentType })).status, 200);
  assert.deepEqual([readState(v.app).vpn_on, readState(v.app).ai_on, readState(v.app).ab_on], [true, false, true]);
  const seen = (await stand.service.requests()).length;
  assert.equal((await direct(v.app, 'POST', '/local/login',
      { body: login.postData, contentType: login.contentType })).status, 200);
  const binds = (await stand.service.requests()).slice(seen).filter((r) => r.path === '/api/v1/client/bind');
  assert.deepEqual(binds.map((r) => JSON.parse(r.body).code), [intruder]);
}

describe('a page of another origin', () => {
  for (const host of attackerHosts) {
    test(`on ${host}: text/plain POSTs by fetch (no-cors) and sendBeacon are refused`, async (t) => {
      const v = await victim(t);
      const intruder = await newAccount();
      const T = v.app.origin;
      const attacks = [
        { name: 'fetch no-cors logout', route: '/local/logout', page: script(
            `fetch(${JSON.stringify(T + '/local/logout')}, {method: 'POST', mode: 'no-cors', ` +
            `headers: {'Content-Type': 'text/plain'}, body: ''})`) },
        { name: 'sendBeacon logout', route: '/local/logout', page: script(
            `navigator.sendBeacon(${JSON.stringify(T + '/local/logout')}, '')`) },
        { name: 'fetch no-cors login with a JSON body', route: '/local/login', page: script(
            `fetch(${JSON.stringify(T + '/local/login')}, {method: 'POST', mode: 'no-cors', ` +
            `headers: {'Content-Type': 'text/plain'}, body: ${JSON.stringify(JSON.stringify({ code: intruder }))}})`) },
        { name: 'sendBeacon toggles with a JSON body', route: '/local/toggles', page: script(
            `navigator.sendBeacon(${JSON.stringify(T + '/local/toggles')}, ` +
            `${JSON.stringify(JSON.stringify({ vpn_on: true, ai_on: false, ab_on: true }))})`) },
      ];
      const before = await snapshot(v);
      const answers = await refusedPosts(t, v, host, attacks, (a, answer) => {
        assert.match(answer.contentType, /^text\/plain/);
      });
      await assertUnchanged(v, before);
      await assertPageStillToggles(v);

      // The same bodies, sent by a local program, do what the attacks meant:
      // only the browser's marks of another origin kept them out.
      await replayedDirectly(v, answers['sendBeacon toggles with a JSON body'],
          answers['fetch no-cors login with a JSON body'], intruder);
      assert.equal((await direct(v.app, 'POST', '/local/logout')).status, 200);
      assert.equal((await v.app.status()).logged_in, false);
    });

    test(`on ${host}: auto-submitted forms to login and toggles are refused`, async (t) => {
      const v = await victim(t);
      const intruder = await newAccount();
      const T = v.app.origin;
      const loginBody = jsonShaped({ code: intruder });
      const togglesBody = jsonShaped({ vpn_on: true, ai_on: false, ab_on: true });
      const attacks = [
        { name: 'text/plain login form', route: '/local/login',
          page: autoForm(T + '/local/login', 'text/plain', loginBody) },
        { name: 'urlencoded login form', route: '/local/login',
          page: autoForm(T + '/local/login', 'application/x-www-form-urlencoded', [['code', intruder]]) },
        { name: 'text/plain toggles form', route: '/local/toggles',
          page: autoForm(T + '/local/toggles', 'text/plain', togglesBody) },
        // Any body that is not JSON would turn all three toggles off.
        { name: 'urlencoded toggles form', route: '/local/toggles',
          page: autoForm(T + '/local/toggles', 'application/x-www-form-urlencoded', [['vpn_on', 'true']]) },
        // A sandboxed document has an opaque origin: its form sends "Origin: null".
        { name: 'text/plain toggles form from a sandboxed page', route: '/local/toggles', origin: 'null',
          page: autoForm(T + '/local/toggles', 'text/plain', togglesBody),
          headers: { 'Content-Security-Policy': 'sandbox allow-forms allow-scripts' } },
      ];
      const before = await snapshot(v);
      const answers = await refusedPosts(t, v, host, attacks, (a, answer) => {
        assert.equal(answer.origin, a.origin ?? site.origin(host));
      });
      await assertUnchanged(v, before);
      await assertPageStillToggles(v);
      await assertPageStillSignsOutAndIn(v);

      // The forms' bodies are the JSON the routes read: sent by a local
      // program, the login binds the intruder's account, the toggles change.
      const toggles = answers['text/plain toggles form'];
      assert.match(toggles.postData, /^\{"vpn_on":true,"ai_on":false,"ab_on":true,"pad":"="\}\r?\n?$/);
      await replayedDirectly(v, toggles, answers['text/plain login form'], intruder);
    });

    test(`on ${host}: image GETs of connect and disconnect are refused`, { skip: coreSkip }, async (t) => {
      const v = await victim(t);
      const T = v.app.origin;
      const images = site.add(host, html(
          `<img src="${T}/local/connect"><img src="${T}/local/disconnect">`));
      const attack = async () => {
        const { page, answers } = await visit(v.context, T, images, 2);
        await page.close();
        assert.deepEqual(answers.map((a) => a.path).sort(), ['/local/connect', '/local/disconnect']);
        for (const a of answers) {
          t.diagnostic(`img ${a.path}: ${describeAnswer(a)}`);
          assert.equal(a.method, 'GET');
          // Refused as cross-site, or as a GET of a route that changes something.
          assertRefused(a, [403, 405]);
        }
      };

      // While disconnected: no core starts.
      let before = await snapshot(v);
      assert.deepEqual(before.core, []);
      await attack();
      await assertUnchanged(v, before);

      // While connected (through the page): the core keeps running.
      await v.page.click('#btn-toggle');
      await waitFor(() => coreRuns(v.app).length === 1, 'the core the page started', 5000);
      await waitFor(async () => {
        const s = await v.app.status();
        return s.connected && !s.connecting;
      }, 'the end of the start', 10000);
      before = await snapshot(v);
      const [{ pid }] = coreRuns(v.app);
      assert.deepEqual(before.children, [pid]);
      await attack();
      await assertUnchanged(v, before);

      // The page still disconnects.
      await v.page.click('#btn-toggle');
      await waitFor(async () => (await v.page.textContent('#st-conn')) === 'Отключён', 'the idle state', 5000);
      await waitFor(() => childrenOf(v.app.child.proc.pid).length === 0, 'the core to end', 5000);
    });

    test(`on ${host}: the status cannot be read, with or without no-cors`, async (t) => {
      const v = await victim(t);
      const T = v.app.origin;
      const reader = site.add(host, script(`
        const target = ${JSON.stringify(T + '/local/status')};
        async function read(options) {
          try {
            const r = await fetch(target, options);
            return { type: r.type, status: r.status, body: await r.text() };
          } catch (e) {
            return { error: e.name };
          }
        }
        window.seen = (async () => ({ cors: await read({}), noCors: await read({ mode: 'no-cors' }) }))();`));
      const before = await snapshot(v);
      const { page, answers, seen } = await visit(v.context, T, reader, 2);
      await page.close();
      // What the page got: a network error, and an opaque answer without a body.
      assert.deepEqual(seen, { cors: { error: 'TypeError' }, noCors: { type: 'opaque', status: 0, body: '' } });
      // What the server said: a refusal that holds nothing of the status.
      assert.equal(answers.length, 2);
      for (const a of answers) {
        t.diagnostic(`fetch status: ${describeAnswer(a)}`);
        assert.equal(a.method, 'GET');
        assert.equal(a.path, '/local/status');
        assertRefused(a);
      }
      await assertUnchanged(v, before);
      // The status the page would have wanted is there for the control page.
      const own = await v.page.evaluate(async () => (await fetch('/local/status')).json());
      assert.equal(own.logged_in, true);
      assert.equal(own.device_name, before.status.device_name);
      await assertPageStillToggles(v);
    });

    test(`on ${host}: the control page does not render in a frame`, async (t) => {
      const v = await victim(t);
      const T = v.app.origin;
      const own = site.add(host, html('<p id="own">a frame of the site itself</p>'));
      const framer = site.add(host, html(
          `<iframe id="own" src="${own}"></iframe><iframe id="victim" src="${T}/"></iframe>` +
          '<script>window.seen = new Promise((resolve) => ' +
          'document.getElementById("victim").onload = () => resolve("loaded"));</script>'));
      const before = await snapshot(v);
      const { page, answers, seen, frames } = await visit(v.context, T, framer, 1);
      assert.equal(seen, 'loaded');
      // The server was asked for the page and answered it, with the header
      // that forbids framing.
      assert.equal(answers.length, 1);
      const [a] = answers;
      t.diagnostic(`iframe: ${a.method} ${a.path} (Sec-Fetch-Site: ${a.site}) -> ${a.status} ` +
          `X-Frame-Options: ${a.headers['x-frame-options']}; Content-Security-Policy: ${a.headers['content-security-policy']}`);
      assert.equal(a.path, '/');
      assert.equal(a.status, 200);
      assert.equal(a.headers['x-frame-options'], 'DENY');
      assert.equal(a.headers['content-security-policy'], "frame-ancestors 'none'");
      // The site's own frame renders; the control page's does not: its frame
      // holds the browser's error page, and no script of the control page ran
      // (it would ask for the status at once).
      const ownFrame = page.frames().find((f) => f.url() === own);
      assert.ok(ownFrame, frames.join(', '));
      assert.equal(await ownFrame.textContent('#own'), 'a frame of the site itself');
      assert.ok(!frames.some((u) => u.startsWith(T)), frames.join(', '));
      for (const f of page.frames()) {
        assert.equal(await f.locator('#btn-toggle, #view-login, #view-main').count(), 0, f.url());
      }
      await sleep(SETTLE_MS);
      await page.close();
      assert.deepEqual(answers.map((x) => x.path), ['/']);
      await assertUnchanged(v, before);
      await assertPageStillToggles(v);
    });
  }
});

describe('a DNS name rebound to 127.0.0.1', () => {
  let rebinder;
  before(async () => {
    // The attacker's name now resolves to this machine, as after a rebinding.
    rebinder = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP rebind.example 127.0.0.1'],
    });
  });
  after(async () => { await rebinder?.close(); });

  test('reaches the server and is refused, even for requests the browser counts as same-origin', async (t) => {
    const v = await victim(t);
    const context = await rebinder.newContext();
    t.after(() => context.close());
    const foreign = `http://rebind.example:${v.app.port}`;
    const before = await snapshot(v);

    // The document itself is refused.
    const { page, answers } = await visit(context, foreign, foreign + '/', 1);
    assert.equal(answers.length, 1);
    t.diagnostic(`page: ${describeAnswer(answers[0])}`);
    assert.equal(answers[0].host, `rebind.example:${v.app.port}`);
    assertRefused(answers[0]);
    assert.deepEqual(JSON.parse(answers[0].body), { error: 'forbidden: unknown host' });

    // From that origin every route is same-origin for the browser, so its
    // script may read the answers and send JSON: only the Host guard stands.
    const seen = await page.evaluate(async () => {
      const ask = async (route, method, body) => {
        const options = { method, cache: 'no-store' };
        if (body !== undefined) {
          options.headers = { 'Content-Type': 'application/json' };
          options.body = JSON.stringify(body);
        }
        const r = await fetch(route, options);
        return { route, status: r.status, body: await r.json() };
      };
      return [
        await ask('/local/status', 'GET'),
        await ask('/local/toggles', 'POST', { vpn_on: true, ai_on: false, ab_on: true }),
        await ask('/local/connect', 'POST'),
        await ask('/local/logout', 'POST'),
      ];
    });
    for (const s of seen) t.diagnostic(`fetch ${s.route}: ${s.status} ${JSON.stringify(s.body)}`);
    assert.deepEqual(seen, ['/local/status', '/local/toggles', '/local/connect', '/local/logout'].map(
        (route) => ({ route, status: 403, body: { error: 'forbidden: unknown host' } })));
    await page.close();
    await assertUnchanged(v, before);

    // The same browser reaches the control page under its own names.
    for (const name of ['127.0.0.1', 'localhost']) {
      const own = await context.newPage();
      const response = await own.goto(`http://${name}:${v.app.port}/`);
      assert.equal(response.status(), 200);
      await own.locator('#view-main').waitFor({ state: 'visible' });
      assert.equal(await own.textContent('#st-conn'), 'Отключён');
      await own.close();
    }
    await assertPageStillToggles(v);
  });
});
