// A core that ends by itself: the page shows the reconnecting stage while the
// program waits for its next try, then the tunnel connected again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  colourOf, colours, haveScriptedCore, loopbackProbe, screenshotPath, useStand, waitFor,
} from './helpers.mjs';

const skip = !haveScriptedCore() ? 'standins/fake_singbox is not built'
  : !loopbackProbe() ? 'the exit address probe of this build does not ask a loopback address' : false;

const stand = useStand({ firstCode: 830001 });

describe('reconnecting', { skip }, () => {
  test('a core that keeps ending shows the reconnecting stage, then comes back', async () => {
    const { app, page } = await stand.signedIn();
    const script = path.join(app.dataDir, 'fake_singbox.json');
    fs.writeFileSync(script, JSON.stringify({ run: { after_ms: 200, exit: 1 } }));

    await page.click('#btn-toggle');
    // The pauses double (1, 2, 4 s...): the page, asking every 2 s, sees one.
    await waitFor(async () => (await page.textContent('#st-conn')).startsWith('Переподключение...'),
        'the reconnecting stage', 20000);
    assert.match(await page.textContent('#st-conn'), /^Переподключение\.\.\. \(попытка \d\)$/);
    assert.equal(await colourOf(page, '#st-conn'), colours.amber);
    assert.equal(await page.textContent('#btn-toggle'), 'ОТМЕНИТЬ');
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('reconnecting'), fullPage: true });

    // The next core stays up.
    fs.writeFileSync(script, '{}');
    await waitFor(async () => (await page.textContent('#st-conn')).startsWith('Подключено ✅'),
        'the connected state again', 40000);
    assert.match(await page.textContent('#logs-box'), /reconnecting: try \d/);

    await page.click('#btn-toggle');
    await waitFor(async () => (await page.textContent('#st-conn')) === 'Отключён', 'the idle state');
  });
});
