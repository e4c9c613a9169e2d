// The traffic block beside the status card: the exits in use with their
// delays, rates, totals and the connected-since time, from the scripted core's
// control API through /local/traffic; asked for only while the page is visible.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  haveScriptedCore, loopbackProbe, screenshotPath, sent, sleep, useStand, waitFor,
} from './helpers.mjs';

const probe = loopbackProbe();
const skip = !haveScriptedCore() ? 'standins/fake_singbox is not built'
  : !probe ? 'the exit address probe of this build does not ask a loopback address' : false;

// The stand's address-echo stand-in answers the probe: the tunnel is proven.
const stand = useStand({ firstCode: 820001 });

const proxies = {
  proxies: {
    'Proxy': { type: 'URLTest', history: [], now: 'ru1-vless' },
    'AI-Out': { type: 'URLTest', history: [], now: 'ru3-ai' },
    'ru1-vless': { type: 'VLESS', history: [{ time: '2026-01-01T00:00:00Z', delay: 48 }] },
    'ru3-ai': { type: 'VLESS', history: [{ time: '2026-01-01T00:00:00Z', delay: 61 }] },
  },
};
const connections = [
  { connections: [], uploadTotal: 1000, downloadTotal: 5000 },
  { connections: [], uploadTotal: 3072, downloadTotal: 10 * 1024 * 1024 },
];

// The page sees the document as hidden or visible as the test says.
function visibilitySwitch() {
  let state = 'visible';
  Object.defineProperty(document, 'visibilityState', { get: () => state, configurable: true });
  window.setVisibility = (s) => {
    state = s;
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

describe('traffic block', { skip }, () => {
  test('shows exits, delays, rates, totals and the start; polls only while visible', async () => {
    const { app, page, requests } = await stand.signedIn({ initScript: visibilitySwitch });
    fs.writeFileSync(path.join(app.dataDir, 'fake_singbox.json'),
        JSON.stringify({ run: { api: { proxies, connections } } }));

    // Not connected: no block, and nothing asked.
    await sleep(2500);
    assert.equal(await page.isVisible('#traffic-card'), false);
    assert.equal(sent(requests, '/local/traffic').length, 0);

    const startedAt = Date.now();
    await page.click('#btn-toggle');
    await waitFor(async () => (await page.textContent('#st-conn')).startsWith('Подключено ✅'),
        'the connected state', 25000);
    await waitFor(() => page.isVisible('#traffic-card'), 'the traffic block', 10000);
    await waitFor(async () => (await page.textContent('#tr-main')) === 'ru1-vless · 48 мс',
        'the main exit with its delay', 10000);
    assert.equal(await page.textContent('#tr-ai'), 'ru3-ai · 61 мс');
    await waitFor(async () => (await page.textContent('#tr-total')) === '↑ 3 КБ · ↓ 10 МБ',
        'the totals of the second reading', 10000);
    // The rates are the last two readings' differences over the time between them, so they
    // vary with the machine's pace; a rate of 1000 to 1023 of a unit is written with a
    // group separator ("1 021 Б/с").
    assert.match(await page.textContent('#tr-rate'), /^↑ [\d\s,]+ (Б|КБ)\/с · ↓ [\d\s,]+ (КБ|МБ)\/с$/);
    assert.doesNotMatch(await page.textContent('#tr-rate'), /↓ 0 /);
    const since = (await page.textContent('#tr-since')).match(/^Подключено с (\d{1,2}):(\d{2}):(\d{2})$/);
    assert.ok(since, await page.textContent('#tr-since'));
    // The local time of the start, to the second (the clock may pass midnight).
    const at = new Date(startedAt);
    at.setHours(Number(since[1]), Number(since[2]), Number(since[3]));
    const off = Math.abs(at.getTime() - startedAt) % (24 * 3600 * 1000);
    assert.ok(Math.min(off, 24 * 3600 * 1000 - off) < 15000, `${since[0]} for a start at ${new Date(startedAt)}`);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('traffic-block'), fullPage: true });

    // Hidden: no more requests; visible again: asked at once.
    await page.evaluate(() => window.setVisibility('hidden'));
    await sleep(300);
    const whileHidden = sent(requests, '/local/traffic').length;
    await sleep(4500);
    assert.equal(sent(requests, '/local/traffic').length, whileHidden);
    await page.evaluate(() => window.setVisibility('visible'));
    await waitFor(() => sent(requests, '/local/traffic').length > whileHidden,
        'a request once visible', 1500);

    await page.click('#btn-toggle');
    await waitFor(async () => (await page.textContent('#st-conn')) === 'Отключён', 'the idle state');
    await waitFor(async () => !(await page.isVisible('#traffic-card')), 'the block hidden', 5000);
  });
});
