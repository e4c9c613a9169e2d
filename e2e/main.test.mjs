// The main view's actions and the banners, against the real program and the
// stand-in account service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  OTHER_PLATFORM, PLATFORM,
  colourOf, colours, openPage, pageSettings, screenshotPath, sent, signInByCode, sleep, useStand,
  waitFor, waitForDialog,
} from './helpers.mjs';

const stand = useStand({ firstCode: 700001 });

async function boxes(page) {
  return {
    vpn_on: await page.isChecked('#tg-vpn'),
    ai_on: await page.isChecked('#tg-ai'),
    ab_on: await page.isChecked('#tg-ab'),
  };
}

describe('toggles', () => {
  test('each change sends all three values, and they survive a reload', async () => {
    const { app: a, page, requests } = await stand.signedIn();
    const titles = await page.locator('.toggle b').allTextContents();
    assert.deepEqual(titles, ['Основной VPN', 'VPN для нейросетей', 'Защита от блокировок']);
    assert.deepEqual(await page.locator('.toggle small').allTextContents(), [
      'Весь зарубежный трафик через туннель (РФ сайты напрямую)',
      'ChatGPT, Claude, Gemini, Antigravity, Copilot через AI-узел',
      'Приоритет защищённых RU-ретрансляторов',
    ]);
    // A new device starts with the AI path on only.
    assert.deepEqual(await boxes(page), { vpn_on: false, ai_on: true, ab_on: false });

    await page.click('#tg-vpn');
    await waitFor(async () => (await a.status()).vpn_on, 'vpn_on stored');
    await page.click('#tg-ab');
    await waitFor(async () => (await a.status()).ab_on, 'ab_on stored');
    await page.click('#tg-ai');
    await waitFor(async () => !(await a.status()).ai_on, 'ai_on cleared');
    assert.deepEqual(sent(requests, '/local/toggles').map((r) => [r.method, r.type, r.body]), [
      ['POST', 'application/json', { vpn_on: true, ai_on: true, ab_on: false }],
      ['POST', 'application/json', { vpn_on: true, ai_on: true, ab_on: true }],
      ['POST', 'application/json', { vpn_on: true, ai_on: false, ab_on: true }],
    ]);

    await page.reload();
    await page.locator('#view-main').waitFor({ state: 'visible' });
    await waitFor(async () => (await page.isChecked('#tg-vpn')), 'the reloaded boxes');
    assert.deepEqual(await boxes(page), { vpn_on: true, ai_on: false, ab_on: true });
    const stored = () => JSON.parse(fs.readFileSync(path.join(a.dataDir, 'state.json'), 'utf8'));
    // The file is written just after the status shows a change: the last one first.
    await waitFor(() => stored().ai_on === false, 'the last change in state.json', 5000);
    const state = stored();
    assert.deepEqual([state.vpn_on, state.ai_on, state.ab_on], [true, false, true]);
  });
});

describe('send logs', () => {
  test('alerts the file name the service gave', async () => {
    const { page, dialogs, requests } = await stand.signedIn();
    await page.click('text=Отправить логи');
    const d = await waitForDialog(dialogs);
    assert.equal(d.type, 'alert');
    const uploads = await stand.service.get('logs');
    assert.equal(d.message, `Логи отправлены (${uploads.at(-1).file})`);
    assert.match(uploads.at(-1).file, /^logs\/device-\d+-\d+\.txt$/);
    assert.deepEqual(sent(requests, '/local/send-logs'), [{ method: 'POST', type: null, body: null }]);
  });

  const answers = [
    { name: 'an answer without a file name', reply: { status: 200, body: '{}' },
      message: 'Логи отправлены (ok)' },
    { name: 'a refusal', reply: { status: 503, body: '{"detail":"Сервис <временно> недоступен"}' },
      message: 'Сервис <временно> недоступен' },
  ];
  for (const c of answers) {
    test(`after ${c.name} alerts "${c.message}"`, async () => {
      const { page, dialogs } = await stand.signedIn();
      await stand.service.control('misbehave', { mode: 'reply', path: '/api/v1/client/logs', ...c.reply });
      await page.click('text=Отправить логи');
      const d = await waitForDialog(dialogs);
      assert.equal(d.type, 'alert');
      assert.equal(d.message, c.message);
    });
  }
});

describe('referral', () => {
  test('the line shows the figures and the link, and copy writes it to the clipboard', async () => {
    const { page, id } = await stand.signedIn({
      permissions: ['clipboard-read', 'clipboard-write'],
      account: { config: { referral: { referrals_count: 7, balance_rub: 1250 } } },
    });
    const link = `https://quenvar.io/r/REF${id}`;
    assert.equal(await page.textContent('#ref-stats'), `Приглашено: 7 · Баланс: 1250 ₽ · ${link}`);
    assert.equal(await page.textContent('.ref-title'), '🤝 Партнёрка 20% — приглашай друзей');
    await page.click('#btn-copy-ref');
    await waitFor(async () => (await page.textContent('#btn-copy-ref')) === 'Скопировано ✅', 'the copied label');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    // The label returns after two seconds.
    await sleep(1500);
    assert.equal(await page.textContent('#btn-copy-ref'), 'Скопировано ✅');
    await waitFor(async () => (await page.textContent('#btn-copy-ref')) === 'Копировать ссылку',
        'the label to return', 3000);
  });

  const refusals = [
    { name: 'the clipboard refuses', script: () => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    } },
    { name: 'there is no clipboard', script: () => {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
    } },
  ];
  for (const c of refusals) {
    test(`when ${c.name}, a prompt offers the link`, async () => {
      const { page, dialogs, id } = await stand.signedIn({ initScript: c.script });
      await page.click('#btn-copy-ref');
      const d = await waitForDialog(dialogs);
      assert.deepEqual(d, {
        type: 'prompt',
        message: 'Ваша партнёрская ссылка:',
        defaultValue: `https://quenvar.io/r/REF${id}`,
      });
      assert.equal(await page.textContent('#btn-copy-ref'), 'Копировать ссылку');
    });
  }
});

describe('device-limit banner', () => {
  const detail = 'Лимит устройств: <b>2</b> из 2 <img src=x onerror="window.__pwned=1"> & всё';

  async function checkBanner(page) {
    const banner = page.locator('#limit-banner');
    await banner.waitFor({ state: 'visible' });
    assert.equal(await banner.locator('.limit-text').textContent(), detail);
    assert.equal(await banner.locator('img').count(), 0);
    assert.equal(await banner.locator('.limit-text b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal((await banner.innerText()).split('\n')[0],
        'Превышен лимит устройств! Подключение заблокировано.');
    assert.equal(await banner.locator('b').first().textContent(), 'Превышен лимит устройств!');
    const { siteURL } = pageSettings();
    const links = await banner.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.href, a.className]));
    assert.deepEqual(links, [
      ['➕ Добавить устройство / слоты', `${siteURL}/dashboard#devices`, 'btn small primary'],
      ['🔑 Отдельная лицензия', `${siteURL}/register?separate=1`, 'btn small'],
    ]);
  }

  test('a refused sign-in shows the service\'s text literally and alerts it', async () => {
    await stand.service.addAccount({ code: '404404', max_devices: 0, limit_detail: detail });
    const a = await stand.app();
    const { page, dialogs } = await openPage(stand.browser, a);
    await page.fill('#in-code', '404404');
    await page.click('text=Войти по коду');
    const d = await waitForDialog(dialogs);
    assert.equal(d.message, detail);
    await checkBanner(page);
    assert.equal(await page.locator('#view-login').isVisible(), true);
  });

  test('a bound device over its limit sees the banner over the main view', async () => {
    const code = '505505';
    const id = await stand.service.addAccount({ code });
    const first = await stand.app();
    const { page } = await openPage(stand.browser, first);
    await signInByCode(page, code);
    await first.stop();
    // The account loses its slots; the next start's refresh is refused.
    await stand.service.addAccount({ id, code, max_devices: 0, limit_detail: detail });
    const second = await stand.app({ home: first.home });
    await page.goto(second.url);
    await page.locator('#view-main').waitFor({ state: 'visible' });
    await checkBanner(page);
    // The refusal clears the subscription's active flag; the line tells of the limit.
    assert.equal((await second.status()).sub_active, false);
    assert.equal(await page.textContent('#st-sub'), 'Подключение заблокировано: превышен лимит устройств');
    assert.equal(await colourOf(page, '#st-sub'), colours.red);
    await page.screenshot({ path: screenshotPath('device-limit'), fullPage: true });
  });
});

describe('update banner', () => {
  const cases = [
    { name: 'an https address', version: '1.0.4', url: 'https://quenvar.io/downloads/Quenvar-1.0.4.dmg',
      link: 'https://quenvar.io/downloads/Quenvar-1.0.4.dmg' },
    { name: 'a version with markup', version: '2.0<script>window.__pwned=1</script>',
      url: 'http://quenvar.io/dl', link: 'http://quenvar.io/dl' },
    { name: 'a javascript: address', version: '1.0.5', url: 'javascript:window.__pwned=1', link: null },
    { name: 'a data: address', version: '1.0.5', url: 'data:text/html,<b>x</b>', link: null },
    { name: 'a relative address', version: '1.0.5', url: '/local/logout', link: null },
  ];
  for (const c of cases) {
    test(`with ${c.name}`, async () => {
      // Another platform's entry is never offered here.
      await stand.service.control('manifest', { manifest: {
        [OTHER_PLATFORM]: { version: '9.9.9', url: 'https://quenvar.io/downloads/Quenvar-9.9.9.zip' },
        [PLATFORM]: { version: c.version, url: c.url },
      } });
      const a = await stand.app();
      const { page } = await openPage(stand.browser, a);
      const banner = page.locator('#update-banner');
      await banner.waitFor({ state: 'visible' });
      assert.equal(await banner.locator('b').textContent(), 'v' + c.version);
      assert.equal(await banner.locator('script').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const link = banner.locator('a');
      if (c.link) {
        assert.equal(await banner.innerText(), `Доступна новая версия Quenvar v${c.version}. Скачать обновление`);
        assert.equal(await link.getAttribute('href'), c.link);
        assert.equal(await link.getAttribute('target'), '_blank');
        assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
        assert.equal(await link.evaluate((el) => getComputedStyle(el).color), 'rgb(245, 158, 11)');
      } else {
        assert.equal((await banner.innerText()).trim(), `Доступна новая версия Quenvar v${c.version}.`);
        assert.equal(await banner.locator('a[href]').count(), 0);
        assert.equal(await link.isVisible(), false);
      }
    });
  }
});
