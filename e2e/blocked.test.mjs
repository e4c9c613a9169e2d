// The block against leaks as the page shows it, against the real program and
// the scripted core (the program keeps the block's rules in memory): while the
// main VPN is wanted and the tunnel carries no traffic, the status line says
// that the internet is blocked and why, and ОТКЛЮЧИТЬ lifts the block. With
// only the AI path on nothing is ever blocked, and the page is as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  colourOf, colours, coreCalls, haveScriptedCore, lineRecorder, linesShown, loopbackProbe,
  screenshotPath, sent, sleep, useStand, waitFor,
} from './helpers.mjs';

const skip = !haveScriptedCore() ? 'standins/fake_singbox is not built'
  : !loopbackProbe() ? 'the exit address probe of this build does not ask a loopback address' : false;

const stand = useStand({ firstCode: 840001 });

const BLOCKED = 'Интернет заблокирован до подключения VPN';

const modes = [
  { name: 'with the main VPN on', vpn: true },
  { name: 'with only the AI path on', vpn: false },
];

async function button(page) {
  const btn = page.locator('#btn-toggle');
  return {
    text: await btn.textContent(),
    disabled: await btn.isDisabled(),
    primary: await btn.evaluate((el) => el.classList.contains('primary')),
  };
}
const DISCONNECT = { text: 'ОТКЛЮЧИТЬ', disabled: false, primary: false };
const CONNECT = { text: 'ПОДКЛЮЧИТЬ', disabled: false, primary: true };
const CONNECTING = { text: 'ОТМЕНИТЬ', disabled: false, primary: false };

// Waits until the status line is want (a text, or a pattern it matches); a
// timeout tells every line the page showed and the program's log.
async function waitForLine({ app, page }, want, timeoutMs = 10000) {
  const matches = typeof want === 'string' ? (t) => t === want : (t) => want.test(t);
  try {
    return await waitFor(async () => {
      const t = await page.textContent('#st-conn');
      return matches(t) && t;
    }, `the line ${want}`, timeoutMs);
  } catch (e) {
    const lines = await linesShown(page);
    throw new Error(`${e.message}; the lines shown: ${lines.join(' | ')}; the log:\n${(await app.status()).logs}`);
  }
}

// A signed-in page in the given mode (a new device has only the AI path on),
// its status line recorded, with the scripted core's script in place.
async function ready(mode, { account, script } = {}) {
  const opened = await stand.signedIn({ account, initScript: lineRecorder });
  const { app, page } = opened;
  if (mode.vpn) {
    await page.click('#tg-vpn');
    await waitFor(async () => (await app.status()).vpn_on, 'the main VPN stored');
  }
  const st = await app.status();
  assert.deepEqual([st.vpn_on, st.ai_on, st.blocked], [mode.vpn, true, false]);
  fs.writeFileSync(path.join(app.dataDir, 'fake_singbox.json'), JSON.stringify(script ?? {}));
  return opened;
}

// Presses ОТКЛЮЧИТЬ and waits until the program has lifted the block; the
// line then shows the last error the tunnel left, or "Отключён".
async function lift(app, page, requests) {
  assert.deepEqual(await button(page), DISCONNECT);
  const before = sent(requests, '/local/disconnect').length;
  await page.click('#btn-toggle');
  await waitFor(() => sent(requests, '/local/disconnect').length === before + 1, 'the disconnect');
  const st = await waitFor(async () => {
    const s = await app.status();
    return !s.blocked && !s.connecting && s;
  }, 'the block lifted');
  assert.equal(st.connected, false);
  const line = st.last_error || 'Отключён';
  await waitForLine({ app, page }, line, 5000);
  assert.equal(await colourOf(page, '#st-conn'), st.last_error ? colours.red : colours.muted);
  assert.deepEqual(await button(page), CONNECT);
  return st;
}

// Without the main VPN the block's line never showed; and "connected" never
// showed in a test whose tunnel never connected.
async function checkLines(page, mode, { connected = false } = {}) {
  const lines = await linesShown(page);
  if (!mode.vpn) assert.deepEqual(lines.filter((l) => l.startsWith(BLOCKED)), [], lines.join(' | '));
  if (!connected) {
    assert.deepEqual(lines.filter((l) => l.startsWith('Подключено')), [], lines.join(' | '));
  }
}

describe('the block against leaks', { skip }, () => {
  for (const mode of modes) {
    test(`${mode.name}, a start under way`, async () => {
      // The document check takes long enough for the page to be asked.
      const { app, page, requests, events } = await ready(mode, { script: { check: { sleep_ms: 8000 } } });
      await page.click('#btn-toggle');
      await waitFor(() => coreCalls(app, 'check').length === 1, 'the document check');
      await page.click('text=Обновить');
      const stage = 'Запуск туннеля...';
      await waitForLine({ app, page }, mode.vpn ? `${BLOCKED} · ${stage}` : stage, 5000);
      assert.equal(await colourOf(page, '#st-conn'), colours.amber);
      const st = await app.status();
      assert.deepEqual([st.connecting, st.blocked], [true, mode.vpn]);
      if (mode.vpn) {
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath('blocked-starting'), fullPage: true });
        assert.equal((await lift(app, page, requests)).last_error, '');
      } else {
        assert.deepEqual(await button(page), CONNECTING);
        await page.evaluate(() => fetch('/local/disconnect', { method: 'POST' }));
      }
      // The stopped start ends quietly once its check has: no core, no block.
      await waitFor(() => events.includes('finished /local/connect'), 'the connect answer', 15000);
      await waitForLine({ app, page }, 'Отключён');
      assert.deepEqual(coreCalls(app, 'run'), []);
      assert.equal((await app.status()).blocked, false);
      await checkLines(page, mode);
    });

    // A start that fails keeps the block (the tunnel is still wanted); one
    // that the account refuses ends the wish with it: no tunnel can come of
    // it until the user acts, on the site the block would cut them off from.
    const refusals = [
      { name: 'the core refuses the document', shot: 'blocked-core-refusal', keepsBlock: true,
        script: { check: { exit: 1, output: 'decode config at <b>route</b>: unknown field "x"' } },
        error: 'Ошибка конфига sing-box: decode config at <b>route</b>: unknown field "x"' },
      { name: 'the service says the subscription is inactive', keepsBlock: false,
        account: { config: { active: false } },
        error: 'Подписка не активна. Продлите в Личном кабинете.' },
    ];
    for (const c of refusals) {
      test(`${mode.name}, a start refused because ${c.name}`, async () => {
        const { app, page, requests, dialogs } = await ready(mode, c);
        await page.click('#btn-toggle');
        const blocked = mode.vpn && c.keepsBlock;
        const line = blocked ? `${BLOCKED} · ${c.error}` : c.error;
        await waitForLine({ app, page }, line);
        assert.equal(await colourOf(page, '#st-conn'), colours.red);
        assert.equal(await page.locator('#st-conn b').count(), 0);
        const st = await app.status();
        assert.deepEqual([st.connecting, st.connected, st.blocked, st.last_error],
            [false, false, blocked, c.error]);
        assert.deepEqual(coreCalls(app, 'run'), []);
        if (blocked) {
          await page.mouse.move(0, 0);
          await page.screenshot({ path: screenshotPath(c.shot), fullPage: true });
          // The block goes; the error that ended the start stays in view.
          assert.equal((await lift(app, page, requests)).last_error, c.error);
        } else {
          assert.deepEqual(await button(page), CONNECT);
        }
        assert.deepEqual(dialogs, []);
        await checkLines(page, mode);
      });
    }

    test(`${mode.name}, a core that keeps ending`, async () => {
      const { app, page, requests } = await ready(mode, { script: { run: { after_ms: 200, exit: 1 } } });
      await page.click('#btn-toggle');
      // The pauses double (1, 2, 4 s...): the page, asking every 2 s, sees one.
      const line = await waitForLine({ app, page }, /Переподключение\.\.\. \(попытка \d\)$/, 20000);
      if (mode.vpn) {
        assert.match(line, /^Интернет заблокирован до подключения VPN · Переподключение\.\.\. \(попытка \d\)$/);
      } else {
        assert.match(line, /^Переподключение\.\.\. \(попытка \d\)$/);
      }
      assert.equal(await colourOf(page, '#st-conn'), colours.amber);
      assert.equal((await app.status()).blocked, mode.vpn);
      if (mode.vpn) {
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath('blocked-reconnecting'), fullPage: true });
        await lift(app, page, requests);
        // No try comes after the stop, nor the block with it.
        for (let i = 0; i < 10; i++) {
          await sleep(500);
          const st = await app.status();
          assert.deepEqual([st.connecting, st.blocked], [false, false], `${i / 2} s after the stop`);
        }
      } else {
        assert.deepEqual(await button(page), CONNECTING);
        await page.evaluate(() => fetch('/local/disconnect', { method: 'POST' }));
      }
      await checkLines(page, mode);
    });

    test(`${mode.name}, a core that stays up connects and is not blocked`, async () => {
      const { app, page } = await ready(mode);
      await page.click('#btn-toggle');
      await waitForLine({ app, page }, /^Подключено ✅/, 25000);
      const st = await app.status();
      assert.deepEqual([st.connected, st.blocked], [true, false]);
      assert.equal(await colourOf(page, '#st-conn'), colours.green);
      assert.deepEqual(await button(page), DISCONNECT);
      await checkLines(page, mode, { connected: true });
      await page.click('#btn-toggle');
      await waitForLine({ app, page }, 'Отключён');
      assert.equal((await app.status()).blocked, false);
    });
  }
});
