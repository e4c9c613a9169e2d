// What the page says is what is so: a program that stopped, a tunnel that
// carries nothing, a start that can be stopped, toggles whose last change is
// what the core runs, sign-ins that answer, the log as words, the platform's
// true name and the endings of a session. Against the real program, the
// stand-in account service, the scripted core and the stand's address-echo
// stand-in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  PLATFORM, alive, buildDir, colourOf, colours, coreCalls, haveScriptedCore, lineRecorder,
  linesShown, openPage, screenshotPath, sent, sleep, useStand, waitFor, waitForDialog,
} from './helpers.mjs';

const skip = haveScriptedCore() ? false : 'standins/fake_singbox is not built';
const stand = useStand({ firstCode: 860001 });

const UNCONFIRMED = 'Туннель запущен, но связь через него не подтверждена';
const AI_ONLY = 'Подключено ✅ · Через VPN идут только нейросети';
const CONNECTED_IP = 'Подключено ✅ · IP: 203.0.113.7';
const UNAVAILABLE = 'Сервис недоступен, попробуйте через минуту';

const liveCores = (app) => coreCalls(app, 'run').map((c) => c.pid).filter(alive);

// A run's document without its control API (new port and secret every run).
function documentOf(run) {
  const doc = JSON.parse(run.config);
  delete doc.experimental;
  return JSON.stringify(doc);
}

function script(app, s) {
  fs.writeFileSync(path.join(app.dataDir, 'fake_singbox.json'), JSON.stringify(s ?? {}));
}

async function waitForLine(page, want, timeoutMs = 15000) {
  const matches = typeof want === 'string' ? (t) => t === want : (t) => want.test(t);
  try {
    return await waitFor(async () => {
      const t = await page.textContent('#st-conn');
      return matches(t) && t;
    }, `the line ${want}`, timeoutMs);
  } catch (e) {
    const lines = await linesShown(page).catch(() => []);
    throw new Error(`${e.message}; the lines shown: ${(lines ?? []).join(' | ')}`);
  }
}

// The status once nothing is under way: no start, no restart pending.
async function settled(app, want) {
  let last;
  try {
    return await waitFor(async () => {
      const st = await app.status();
      last = st;
      return !st.connecting && want(st) && st;
    }, 'the tunnel to settle', 20000);
  } catch (e) {
    const { logs, ...rest } = last ?? {};
    throw new Error(`${e.message}; the status: ${JSON.stringify(rest)}; the log:\n${logs}`);
  }
}

async function setMainVPN(app, page) {
  await page.click('#tg-vpn');
  await waitFor(async () => (await app.status()).vpn_on, 'the main VPN stored');
}

async function connectProven(app, page) {
  await page.click('#btn-toggle');
  return settled(app, (st) => st.connected && st.tunnel_verified);
}

describe('the program gone', { skip }, () => {
  test('a stopped program turns the page to a red notice, and its return brings the page back', async () => {
    const { app, page } = await stand.signedIn({ initScript: lineRecorder });
    script(app);
    await connectProven(app, page);
    await waitForLine(page, AI_ONLY);
    await app.stop();

    const banner = page.locator('#gone-banner');
    await banner.waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(await banner.textContent(),
        'Quenvar не запущен. Трафик не защищён: запустите Quenvar снова. Страница обновится сама, когда программа ответит.');
    assert.equal(await banner.getAttribute('role'), 'alert');
    assert.equal(await colourOf(page, '#gone-banner'), 'rgb(252, 165, 165)');
    // Nothing green is left in view, and what needs the program cannot be pressed.
    assert.equal(await page.locator('#status-card').isVisible(), false);
    assert.equal(await page.locator('#traffic-card').isVisible(), false);
    for (const id of ['#btn-toggle', '#btn-send-logs', '#btn-logout', '#tg-vpn', '#tg-ai', '#tg-ab']) {
      assert.equal(await page.locator(id).isDisabled(), true, id);
    }
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('program-gone'), fullPage: true });

    // Started again over the same home and port: the page comes back by itself.
    const again = await stand.app({ home: app.home, port: app.port });
    await banner.waitFor({ state: 'hidden', timeout: 15000 });
    assert.equal(await page.locator('#status-card').isVisible(), true);
    for (const id of ['#btn-toggle', '#btn-send-logs', '#btn-logout', '#tg-vpn', '#tg-ai', '#tg-ab']) {
      assert.equal(await page.locator(id).isDisabled(), false, id);
    }
    // An ending by SIGTERM is a disconnect: the page shows it as it is.
    await waitForLine(page, 'Отключён');
    assert.equal((await again.status()).connected, false);
    assert.deepEqual((await linesShown(page)).slice(-2), [AI_ONLY, 'Отключён']);
  });
});

describe('green only when proven', { skip }, () => {
  test('a tunnel that carries nothing is amber, never green, until traffic passes', async () => {
    const { app, page } = await stand.signedIn({ initScript: lineRecorder });
    script(app);
    await setMainVPN(app, page);
    stand.echo.failing = true;
    try {
      await page.click('#btn-toggle');
      await settled(app, (st) => st.connected);
      await waitForLine(page, UNCONFIRMED);
      assert.equal(await colourOf(page, '#st-conn'), colours.amber);
      const st = await app.status();
      assert.deepEqual([st.connected, st.tunnel_verified, st.exit_ip], [true, false, '']);
      assert.equal(await page.textContent('#btn-toggle'), 'ОТКЛЮЧИТЬ');
      await page.mouse.move(0, 0);
      await page.screenshot({ path: screenshotPath('connected-unconfirmed'), fullPage: true });
      // Past a second round of asking: still unproven.
      await sleep(12000);
      assert.equal((await app.status()).tunnel_verified, false);
      assert.deepEqual((await linesShown(page)).filter((l) => l.startsWith('Подключено')), [],
          (await linesShown(page)).join(' | '));
    } finally {
      stand.echo.failing = false;
    }
    // Traffic passes again: the next asking proves it.
    await waitForLine(page, CONNECTED_IP, 25000);
    assert.equal(await colourOf(page, '#st-conn'), colours.green);
    await page.click('#btn-toggle');
    await waitForLine(page, 'Отключён');
  });

  test('with only the AI path on, the headline says so', async () => {
    const { app, page } = await stand.signedIn();
    script(app);
    const st = await app.status();
    assert.deepEqual([st.vpn_on, st.ai_on], [false, true]);
    await connectProven(app, page);
    await waitForLine(page, AI_ONLY);
    assert.equal(await colourOf(page, '#st-conn'), colours.green);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('connected-ai-only'), fullPage: true });
    await page.click('#btn-toggle');
    await waitForLine(page, 'Отключён');
  });
});

describe('every click answers', { skip }, () => {
  test('a connect shows its steps and ОТМЕНИТЬ stops it', async () => {
    const { app, page, requests } = await stand.signedIn({ initScript: lineRecorder });
    // The document check takes long enough to be seen and stopped.
    script(app, { check: { sleep_ms: 4000 } });
    await page.click('#btn-toggle');
    await waitForLine(page, 'Запуск туннеля...', 5000);
    assert.equal(await colourOf(page, '#st-conn'), colours.amber);
    const btn = page.locator('#btn-toggle');
    assert.equal(await btn.textContent(), 'ОТМЕНИТЬ');
    assert.equal(await btn.isDisabled(), false);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('connect-steps'), fullPage: true });
    await btn.click();
    await waitFor(() => sent(requests, '/local/disconnect').length === 1, 'the cancel');
    await waitForLine(page, 'Отключён');
    // The stopped start spawns nothing, even once its check has ended.
    await sleep(4500);
    assert.deepEqual(coreCalls(app, 'run'), []);
    const st = await app.status();
    assert.deepEqual([st.connected, st.connecting], [false, false]);
  });

  test('a slow sign-in shows that it works, takes Enter and is sent once', async () => {
    const code = '861001';
    await stand.service.addAccount({ code });
    const app = await stand.app();
    const { page, requests } = await openPage(stand.browser, app);
    await page.locator('#view-login').waitFor({ state: 'visible' });
    await stand.service.control('misbehave', { mode: 'delay', delay_ms: 2500, path: '/api/v1/client/bind' });
    await page.fill('#in-code', code);
    await page.focus('#in-code');
    await page.keyboard.press('Enter');
    const btn = page.locator('#btn-login-code');
    await waitFor(async () => (await btn.textContent()) === 'Вход...', 'the busy button');
    assert.equal(await btn.isDisabled(), true);
    assert.equal(await btn.getAttribute('aria-busy'), 'true');
    assert.equal(await page.locator('#btn-login-email').isDisabled(), true);
    await page.screenshot({ path: screenshotPath('sign-in-busy'), fullPage: true });
    // Neither a second Enter nor a click sends it again.
    await page.keyboard.press('Enter');
    await btn.click({ force: true });
    await page.locator('#view-main').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(sent(requests, '/local/login').length, 1);
    assert.deepEqual(sent(requests, '/local/login')[0].body, { code });
  });

  const failures = [
    { name: 'an error page', email: 'vera@example.com', fault: { mode: 'reply', status: 502, body: '<html><h1>502 Bad Gateway</h1></html>' },
      logged: 'вход: HTTP 502: <html><h1>502 Bad Gateway</h1></html>' },
    { name: 'a reply that is no JSON', email: 'gleb@example.com', fault: { mode: 'not_json' }, logged: 'вход: ' },
  ];
  for (const c of failures) {
    test(`a sign-in failing on ${c.name} says so plainly; the log keeps the reason`, async () => {
      await stand.service.addAccount({ email: c.email, password: 'pw' });
      const app = await stand.app();
      const { page, dialogs, requests } = await openPage(stand.browser, app);
      await page.locator('#view-login').waitFor({ state: 'visible' });
      await stand.service.control('misbehave', { ...c.fault, path: '/api/v1/client/bind' });
      await page.fill('#in-email', c.email);
      await page.fill('#in-pass', 'pw');
      await page.focus('#in-pass');
      await page.keyboard.press('Enter');
      const d = await waitForDialog(dialogs);
      assert.equal(d.message, UNAVAILABLE);
      assert.deepEqual(sent(requests, '/local/login').map((r) => r.body), [{ email: c.email, password: 'pw' }]);
      const logs = (await app.status()).logs;
      assert.ok(logs.split('\n').some((l) => l.slice(9).startsWith(c.logged)), logs);
      // The buttons are back for another try.
      assert.equal(await page.locator('#btn-login-email').isDisabled(), false);
      assert.equal(await page.textContent('#btn-login-email'), 'Войти по Email');
    });
  }
});

describe('what runs is what is shown', { skip }, () => {
  test('two toggle clicks 0.1 s apart leave the core running the final boxes', async () => {
    const { app, page, requests } = await stand.signedIn();
    script(app);
    await connectProven(app, page);
    const first = coreCalls(app, 'run');
    assert.equal(first.length, 1);
    await page.click('#tg-vpn');
    await sleep(100);
    await page.click('#tg-ab');
    await waitFor(() => sent(requests, '/local/toggles').length === 2, 'both changes sent');
    let st;
    try {
      st = await settled(app, (s) => s.connected && s.vpn_on && s.ab_on);
    } catch (e) {
      throw new Error(e.message + '\n' + JSON.stringify(requests.filter((r) => !r.url.includes('status')).map((r) => [r.at, r.url, r.body])));
    }
    assert.deepEqual([st.vpn_on, st.ai_on, st.ab_on], [true, true, true]);
    assert.deepEqual(sent(requests, '/local/toggles').at(-1).body, { vpn_on: true, ai_on: true, ab_on: true });
    // One core runs, the last one started.
    const runs = coreCalls(app, 'run');
    await waitFor(() => liveCores(app).length === 1, 'one live core');
    assert.deepEqual(liveCores(app), [runs.at(-1).pid]);
    const ran = documentOf(runs.at(-1));
    assert.notEqual(ran, documentOf(first[0]));
    // A fresh start from the stored boxes runs the very same document.
    await page.click('#btn-toggle');
    await settled(app, (s) => !s.connected);
    await waitFor(() => liveCores(app).length === 0, 'the core to end');
    await waitFor(async () => (await page.textContent('#btn-toggle')) === 'ПОДКЛЮЧИТЬ', 'the connect button');
    await page.click('#btn-toggle');
    await settled(app, (s) => s.connected);
    assert.equal(documentOf(coreCalls(app, 'run').at(-1)), ran);
    await page.click('#btn-toggle');
    await waitForLine(page, 'Отключён');
  });

  test('a disconnect right after a toggle is never lost behind the restart', async () => {
    const { app, page, requests } = await stand.signedIn();
    script(app);
    await connectProven(app, page);
    await page.click('#tg-vpn');
    await page.click('#btn-toggle');
    await waitFor(() => sent(requests, '/local/disconnect').length === 1 &&
        sent(requests, '/local/toggles').length === 1, 'both requests');
    await settled(app, (s) => !s.connected);
    // Long past any restart: nothing came back.
    for (let i = 0; i < 6; i++) {
      await sleep(500);
      const st = await app.status();
      assert.deepEqual([st.connected, st.connecting, st.blocked], [false, false, false], `${i / 2} s on`);
    }
    await waitFor(() => liveCores(app).length === 0, 'no core');
    await waitForLine(page, 'Отключён');
    assert.equal((await app.status()).vpn_on, true);
  });

  test('the error that asked for a mode goes when the toggles change', async () => {
    const { app, page } = await stand.signedIn();
    await page.click('#tg-ai');
    await waitFor(async () => !(await app.status()).ai_on, 'the AI path off');
    await page.click('#btn-toggle');
    const error = 'Включите «Основной VPN» или «VPN для нейросетей».';
    await waitForLine(page, error, 5000);
    await page.click('#tg-ai');
    await waitForLine(page, 'Отключён', 5000);
    assert.equal((await app.status()).last_error, '');
  });
});

describe('the log box', { skip }, () => {
  test('shows and uploads words without escape sequences, and copies them', async () => {
    const { app, page, context } = await stand.signedIn();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
    script(app, { run: { output: ['\u001b[36mINFO\u001b[0m[0000] inbound/tun[tun-in]: \u001b[1mstarted\u001b[0m'] } });
    await connectProven(app, page);
    const box = page.locator('#logs-box');
    await waitFor(async () => (await box.textContent()).includes('INFO[0000] inbound/tun[tun-in]: started'),
        'the core line without its colours');
    assert.doesNotMatch(await box.textContent(), /\u001b/);
    // The file keeps what the core wrote.
    assert.match(fs.readFileSync(path.join(app.dataDir, 'singbox.log'), 'utf8'), /\u001b\[36mINFO/);
    await page.click('text=Отправить логи');
    await waitFor(async () => (await stand.service.get('logs')).length > 0, 'the upload');
    const uploads = await stand.service.get('logs');
    const body = uploads.at(-1).body;
    assert.ok(body.logs.includes('INFO[0000] inbound/tun[tun-in]: started'), body.logs);
    assert.doesNotMatch(body.logs, /\u001b/);

    await page.click('#btn-copy-logs');
    await waitFor(async () => (await page.textContent('#btn-copy-logs')) === 'Скопировано ✅', 'the copy');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await box.textContent());
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('log-copied'), fullPage: true });
    await page.click('#btn-toggle');
    await waitForLine(page, 'Отключён');
  });
});

describe('the platform named truly', () => {
  test('the version line, the first log line and the status name it; the service is told macos', async () => {
    const out = execFileSync(path.join(buildDir(), 'quenvar'), ['-version'], { encoding: 'utf8' });
    assert.match(out, new RegExp(`^Quenvar Desktop v[\\d.]+ \\(${PLATFORM}/(amd64|arm64)\\)\\n$`));
    const { app, page } = await stand.signedIn();
    const st = await app.status();
    assert.equal(st.platform, PLATFORM);
    assert.match(st.logs.split('\n')[0], new RegExp(`^\\d\\d:\\d\\d:\\d\\d Quenvar Desktop v[\\d.]+ \\(${PLATFORM}/`));
    assert.equal(await page.textContent('#hdr-meta'), `${PLATFORM} v${st.version}`);
    // The account service knows desktop devices as macos alone.
    const binds = (await stand.service.requests()).filter((r) => r.path === '/api/v1/client/bind');
    assert.equal(JSON.parse(binds.at(-1).body).platform, 'macos');
    await page.click('text=Отправить логи');
    await waitFor(async () => (await stand.service.requests()).some((r) => r.path === '/api/v1/client/logs'),
        'the upload');
    const upload = (await stand.service.requests()).filter((r) => r.path === '/api/v1/client/logs').at(-1);
    assert.equal(JSON.parse(upload.body).platform, 'macos');
  });
});

describe('accessibility', { skip }, () => {
  const require = createRequire(import.meta.url);
  const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  async function seriousViolations(page) {
    await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    // The rules ran: the contrast of the texts was looked at.
    assert.ok(result.passes.some((p) => p.id === 'color-contrast'), 'axe checked no contrast');
    return result.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }
  const widths = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

  test('the landmarks, the live status line and the focusable log are there', async () => {
    const { page } = await stand.signedIn();
    assert.equal(await page.locator('main').count(), 1);
    assert.equal(await page.locator('h1').textContent(), 'Quenvar');
    assert.equal(await page.locator('#st-conn').evaluate((el) => el.parentElement.getAttribute('aria-live')), 'polite');
    assert.equal(await page.getAttribute('#logs-box', 'tabindex'), '0');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
    // Tab reaches the controls, each with a visible outline.
    await page.focus('#tg-vpn');
    const seen = [];
    for (let i = 0; i < 20 && !seen.at(-1)?.startsWith('logs-box'); i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return `${el.id || el.textContent.trim()}: ${s.outlineStyle} ${s.outlineWidth}`;
      }));
    }
    assert.deepEqual(seen.filter((l) => / none | 0px$/.test(l)), [], seen.join('\n'));
    assert.ok(seen.some((l) => l.startsWith('logs-box')), seen.join('\n'));
  });

  for (const size of widths) {
    test(`axe finds nothing serious at ${size.width}×${size.height}`, async () => {
      const { app, page } = await stand.signedIn();
      await page.setViewportSize(size);
      script(app);
      const found = {};
      found.idle = await seriousViolations(page);
      await connectProven(app, page);
      await waitForLine(page, AI_ONLY);
      found.connected = await seriousViolations(page);
      await page.screenshot({ path: screenshotPath(`a11y-connected-${size.width}`), fullPage: true });
      await page.click('#btn-toggle');
      await waitForLine(page, 'Отключён');
      // The sign-in view, from a program of its own.
      const other = await stand.app();
      const { page: login } = await openPage(stand.browser, other);
      await login.setViewportSize(size);
      await login.locator('#view-login').waitFor({ state: 'visible' });
      found.signIn = await seriousViolations(login);
      await login.screenshot({ path: screenshotPath(`a11y-sign-in-${size.width}`), fullPage: true });
      // And the notice of a program gone.
      await other.stop();
      await login.locator('#gone-banner').waitFor({ state: 'visible', timeout: 15000 });
      found.gone = await seriousViolations(login);
      assert.deepEqual(found, { idle: [], connected: [], signIn: [], gone: [] });
    });
  }
});

describe('endings said', { skip }, () => {
  test('Сменить аккаунт asks first while a tunnel runs', async () => {
    const { app, page, dialogs } = await stand.signedIn();
    script(app);
    await connectProven(app, page);
    await page.click('#btn-logout');
    const d = await waitForDialog(dialogs);
    assert.equal(d.type, 'confirm');
    assert.equal(d.message, 'Туннель работает и будет отключён. Сменить аккаунт?');
    await page.locator('#view-login').waitFor({ state: 'visible' });
    const st = await app.status();
    assert.deepEqual([st.logged_in, st.connected, st.session_ended], [false, false, false]);
    // A sign-out the user asked for is no ended session.
    assert.equal(await page.locator('#session-ended').isVisible(), false);
    await waitFor(() => liveCores(app).length === 0, 'the core to end');
  });

  test('a session the service ended is said so on the sign-in view', async () => {
    const { app, page } = await stand.signedIn();
    script(app);
    const devices = await stand.service.get('devices');
    const token = devices.at(-1).token;
    await stand.service.control('revoke', { token });
    // The connect's refresh meets the refusal and signs the device out.
    await page.click('#btn-toggle');
    await page.locator('#view-login').waitFor({ state: 'visible', timeout: 15000 });
    const notice = page.locator('#session-ended');
    await notice.waitFor({ state: 'visible' });
    assert.equal(await notice.textContent(), 'Сеанс завершён сервисом: устройство отвязано от аккаунта. Войдите снова.');
    assert.equal((await app.status()).session_ended, true);
    await page.screenshot({ path: screenshotPath('session-ended'), fullPage: true });
    // Signing in again clears it.
    const code = '861099';
    await stand.service.addAccount({ code });
    await page.fill('#in-code', code);
    await page.click('#btn-login-code');
    await page.locator('#view-main').waitFor({ state: 'visible' });
    assert.equal((await app.status()).session_ended, false);
  });
});
