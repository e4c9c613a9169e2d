// Connecting and disconnecting from the page: the real program runs the
// scripted core (a "sing-box" beside it) and asks a local address-echo stand-in
// for the exit address.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  alive, colourOf, colours, coreCalls, haveScriptedCore, screenshotPath, sent, useStand, waitFor,
} from './helpers.mjs';

const coreSkip = haveScriptedCore() ? false : 'standins/fake_singbox is not built';
const probeSkip = false;

const stand = useStand({ firstCode: 810001 });

// The scripted core's runs, as it recorded them: pid and configuration text.
const coreRuns = (app) => coreCalls(app, 'run');
const corePids = (app) => coreRuns(app).map((c) => c.pid);

async function button(page) {
  const btn = page.locator('#btn-toggle');
  return {
    text: await btn.textContent(),
    disabled: await btn.isDisabled(),
    primary: await btn.evaluate((el) => el.classList.contains('primary')),
  };
}

describe('connect and disconnect', { skip: coreSkip || probeSkip }, () => {
  test('connect shows the check, then the exit address; disconnect stops the core', async () => {
    const { app, page, requests, events } = await stand.signedIn();
    // A new device has only the AI path on; with the main VPN the headline
    // shows the exit address.
    await page.click('#tg-vpn');
    await waitFor(async () => (await app.status()).vpn_on, 'the main VPN stored');
    fs.writeFileSync(path.join(app.dataDir, 'fake_singbox.json'), JSON.stringify({
      run: { output: ['+0000 INFO sing-box started ({pid})', '+0000 INFO inbound/tun[tun-in]: started'] },
    }));
    const seenByEcho = stand.echo.requests.length;
    await page.click('#btn-toggle');
    await waitFor(() => events.includes('finished /local/connect'), 'the connect answer');
    // The probe waits before it asks, so the start is still under way here:
    // the core runs, and traffic through it is being checked.
    // With the main VPN on, nothing passes outside the tunnel meanwhile.
    await waitFor(async () => (await page.textContent('#st-conn')) ===
        'Интернет заблокирован до подключения VPN · Проверка связи...', 'the checking stage');
    assert.equal(await colourOf(page, '#st-conn'), colours.amber);
    // A blocked computer's button lets the tunnel go.
    assert.deepEqual(await button(page), { text: 'ОТКЛЮЧИТЬ', disabled: false, primary: false });

    await waitFor(async () => (await page.textContent('#st-conn')) === 'Подключено ✅ · IP: 203.0.113.7',
        'the connected state', 15000);
    assert.equal(await colourOf(page, '#st-conn'), colours.green);
    assert.deepEqual(await button(page), { text: 'ОТКЛЮЧИТЬ', disabled: false, primary: false });
    assert.ok(stand.echo.requests.length > seenByEcho, 'the probe asked the echo stand-in');
    const [pid] = corePids(app);
    assert.ok(pid && alive(pid), 'the core runs');
    await waitFor(async () => (await page.textContent('#logs-box')).includes('inbound/tun[tun-in]: started'),
        'the core log in the log box');
    assert.match(await page.textContent('#logs-box'), /sing-box started pid=\d+\n[^]*--- sing-box ---\n/);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('main-connected'), fullPage: true });

    await page.click('#btn-toggle');
    await waitFor(async () => (await page.textContent('#st-conn')) === 'Отключён', 'the idle state');
    assert.equal(await colourOf(page, '#st-conn'), colours.muted);
    assert.deepEqual(await button(page), { text: 'ПОДКЛЮЧИТЬ', disabled: false, primary: true });
    assert.deepEqual(sent(requests, '/local/connect'), [{ method: 'POST', type: null, body: null }]);
    assert.deepEqual(sent(requests, '/local/disconnect'), [{ method: 'POST', type: null, body: null }]);
    await waitFor(() => !alive(pid), 'the core to end');
    assert.match(await page.textContent('#logs-box'), /VPN stopped/);
    assert.equal((await app.status()).connected, false);
  });

  test('a toggle changed while connected restarts the tunnel with it', async () => {
    const { app, page } = await stand.signedIn();
    await page.click('#btn-toggle');
    await waitFor(async () => (await page.textContent('#st-conn')).startsWith('Подключено ✅'),
        'the connected state', 15000);
    const [first] = corePids(app);
    await page.click('#tg-vpn');
    await waitFor(() => corePids(app).length === 2, 'a second core', 15000);
    await waitFor(async () => (await page.textContent('#st-conn')) === 'Подключено ✅ · IP: 203.0.113.7',
        'the connected state again', 15000);
    assert.equal(alive(first), false);
    assert.equal(await page.isChecked('#tg-vpn'), true);
    const [before, after] = coreRuns(app).map((c) => c.config);
    assert.notEqual(after, before, 'the new core runs a configuration with the main VPN on');
    await page.click('#btn-toggle');
    await waitFor(async () => (await page.textContent('#st-conn')) === 'Отключён', 'the idle state');
  });
});

describe('connect refusals', { skip: coreSkip }, () => {
  // Each refusal comes before the core is started, so no probe runs.
  const cases = [
    { name: 'an inactive subscription', account: { config: { active: false } },
      line: 'Подписка не активна. Продлите в Личном кабинете.' },
    { name: 'both main modes off', account: {}, toggles: ['#tg-ai'],
      line: 'Включите «Основной VPN» или «VPN для нейросетей».' },
  ];
  for (const c of cases) {
    test(`with ${c.name} shows the error without a dialog`, async () => {
      const { app, page, dialogs, events } = await stand.signedIn({ account: c.account });
      for (const t of c.toggles ?? []) {
        await page.click(t);
        await waitFor(async () => !(await app.status()).ai_on, 'the toggle to be stored');
      }
      await page.click('#btn-toggle');
      await waitFor(() => events.includes('finished /local/connect'), 'the connect answer');
      await waitFor(async () => (await page.textContent('#st-conn')) === c.line, 'the error line', 5000);
      assert.equal(await colourOf(page, '#st-conn'), colours.red);
      assert.deepEqual(await button(page), { text: 'ПОДКЛЮЧИТЬ', disabled: false, primary: true });
      assert.deepEqual(dialogs, []);
      assert.deepEqual(corePids(app), []);
    });
  }
});
