// The page's redraw rules, driven by status reports that the test writes: the
// page is the one the real program serves, but "/local/status" (and, where a
// test says so, an action route) is answered by the test.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  colourOf, colours, launchBrowser, openPage, pageSettings, screenshotPath, sent, sleep, startApp,
  waitFor, waitForDialog,
} from './helpers.mjs';

const base = {
  ab_on: false, ai_on: true, blocked: false, connected: false, connecting: false, days_remaining: 30,
  device_name: 'mac-anna', exit_ip: '', expires_at: '2030-01-31T10:00:00Z', is_root: true,
  last_error: '', limit_error: '', logged_in: true, logs: '', max_devices: 5, platform: 'macos',
  referral: {
    percent: 20, code: 'R1', url: 'https://quenvar.io/r/R1', bot_url: '', referrals_count: 2,
    earned_rub: 10, balance_rub: 40,
  },
  session_ended: false, stage: '', sub_active: true, tunnel_verified: false, update_available: false, update_url: '', update_version: '',
  version: '1.0.3', vpn_on: false,
};

let browser;
let app;

before(async () => {
  browser = await launchBrowser();
  app = await startApp();
});

after(async () => {
  await app?.stop();
  await browser?.close();
});

// A page whose status reports come from the test. answer() sets what the next
// status request gets; draw() sets a report and waits until the page shows it.
async function stubbedPage(options = {}) {
  let reply = { json: { ...base, version: '0.0.0' } };
  let draws = 0;
  const setup = (page) => page.route('**/local/status', async (route) => {
    const r = reply;
    if (r.abort) return route.abort();
    await route.fulfill({
      status: r.status ?? 200,
      contentType: 'application/json',
      body: r.body ?? JSON.stringify(r.json) + '\n',
    });
  });
  const opened = await openPage(browser, app, { ...options, setup });
  const { page } = opened;
  const answer = (r) => { reply = r; };
  // Asks for the status as the user would, with the log card's button when it
  // is on screen.
  const refresh = async () => {
    if (await page.locator('#view-main').isVisible()) {
      await page.click('text=Обновить');
    } else {
      await page.evaluate(() => refreshStatus());
    }
  };
  const draw = async (patch) => {
    // A version of its own marks each report, so the test sees when it is drawn.
    const st = { ...base, version: `9.${++draws}`, ...patch };
    answer({ json: st });
    await refresh();
    await waitFor(async () => (await page.textContent('#hdr-meta')) === `${st.platform} v${st.version}`,
        `report ${st.version} to be drawn`, 5000);
    return st;
  };
  await draw({});
  return { ...opened, answer, draw, refresh };
}

async function texts(page, selectors) {
  const out = {};
  for (const s of selectors) out[s] = await page.textContent(s);
  return out;
}

describe('at load', () => {
  test('the page shows its initial state until the first status arrives', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/local/status', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(base) });
    });
    await page.goto(app.url);
    assert.equal(await page.textContent('#hdr-meta'), '—');
    for (const id of ['priv-banner', 'update-banner', 'limit-banner', 'view-login', 'view-main']) {
      assert.equal(await page.locator('#' + id).isVisible(), false, id);
    }
    assert.deepEqual(await texts(page, ['#st-conn', '#st-sub', '#st-dev', '#btn-toggle', '#ref-stats', '#logs-box']), {
      '#st-conn': 'Отключён',
      '#st-sub': 'Проверка подписки...',
      '#st-dev': '',
      '#btn-toggle': 'ПОДКЛЮЧИТЬ',
      '#ref-stats': '20% от каждой оплаты навсегда · Загрузка...',
      '#logs-box': '',
    });
    release();
    await page.locator('#view-main').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#hdr-meta'), 'macos v1.0.3');
    await context.close();
  });

  test('the status is asked for every 2 seconds', async () => {
    const { requests } = await stubbedPage();
    const polls = () => requests.filter((r) => r.url.endsWith('/local/status'));
    // From here on only the timer asks.
    const start = polls().length;
    await waitFor(() => polls().length >= start + 3, 'three more polls', 10000);
    const at = polls().slice(start, start + 3).map((r) => r.at);
    for (const gap of [at[1] - at[0], at[2] - at[1]]) {
      assert.ok(gap > 1500 && gap < 3000, `polls ${gap} ms apart`);
    }
  });
});

describe('status line and connect button', () => {
  const cases = [
    { name: 'connecting with a stage', patch: { connecting: true, stage: 'Проверка подписки...' },
      line: 'Проверка подписки...', colour: 'amber', button: 'ОТМЕНИТЬ', disabled: false, primary: false },
    { name: 'waiting for the network', patch: { connecting: true, stage: 'Нет сети: ожидание...' },
      line: 'Нет сети: ожидание...', colour: 'amber', button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'reconnecting after a change of the network',
      patch: { connecting: true, stage: 'Переподключение... (сеть изменилась)' },
      line: 'Переподключение... (сеть изменилась)', colour: 'amber', button: 'ОТМЕНИТЬ', disabled: false, primary: false },
    { name: 'connecting without a stage', patch: { connecting: true, stage: '' },
      line: 'Подключение...', colour: 'amber', button: 'ОТМЕНИТЬ', disabled: false, primary: false },
    // Green only once traffic has been seen to pass the tunnel.
    { name: 'connected with an address', patch: { connected: true, tunnel_verified: true, vpn_on: true, exit_ip: '203.0.113.5' },
      line: 'Подключено ✅ · IP: 203.0.113.5', colour: 'green', button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'connected without an address', patch: { connected: true, tunnel_verified: true, vpn_on: true },
      line: 'Подключено ✅', colour: 'green', button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'connected, nothing seen to pass', patch: { connected: true, vpn_on: true, exit_ip: '' },
      line: 'Туннель запущен, но связь через него не подтверждена', colour: 'amber', button: 'ОТКЛЮЧИТЬ',
      disabled: false, primary: false },
    { name: 'connected, unproven, with an address left over', patch: { connected: true, vpn_on: true, exit_ip: '203.0.113.5' },
      line: 'Туннель запущен, но связь через него не подтверждена', colour: 'amber', button: 'ОТКЛЮЧИТЬ',
      disabled: false, primary: false },
    { name: 'only the AI path on', patch: { connected: true, tunnel_verified: true, vpn_on: false, ai_on: true, exit_ip: '192.0.2.8' },
      line: 'Подключено ✅ · Через VPN идут только нейросети', colour: 'green', button: 'ОТКЛЮЧИТЬ',
      disabled: false, primary: false },
    { name: 'only the AI path on, unproven', patch: { connected: true, vpn_on: false, ai_on: true },
      line: 'Туннель запущен, но связь через него не подтверждена', colour: 'amber', button: 'ОТКЛЮЧИТЬ',
      disabled: false, primary: false },
    { name: 'connecting wins over an error', patch: { connecting: true, stage: 'Запуск...', last_error: 'x' },
      line: 'Запуск...', colour: 'amber', button: 'ОТМЕНИТЬ', disabled: false, primary: false },
    { name: 'an error', patch: { last_error: 'Туннель остановился: <b>exit 1</b> & всё' },
      line: 'Туннель остановился: <b>exit 1</b> & всё', colour: 'red', button: 'ПОДКЛЮЧИТЬ', disabled: false, primary: true },
    { name: 'idle', patch: {}, line: 'Отключён', colour: 'muted', button: 'ПОДКЛЮЧИТЬ', disabled: false, primary: true },
    // The block holds: the line says so with the stage while the tunnel comes
    // up, with the error once it rests; the button always lets it go.
    { name: 'blocked while starting', patch: { blocked: true, connecting: true, stage: 'Проверка подписки...' },
      line: 'Интернет заблокирован до подключения VPN · Проверка подписки...', colour: 'amber',
      button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'blocked while reconnecting',
      patch: { blocked: true, connecting: true, stage: 'Переподключение... (попытка 2)', last_error: 'Туннель остановился: exit status 1' },
      line: 'Интернет заблокирован до подключения VPN · Переподключение... (попытка 2)', colour: 'amber',
      button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'blocked while waiting for the network', patch: { blocked: true, connecting: true, stage: 'Нет сети: ожидание...' },
      line: 'Интернет заблокирован до подключения VPN · Нет сети: ожидание...', colour: 'amber',
      button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'blocked while connecting without a stage', patch: { blocked: true, connecting: true, stage: '' },
      line: 'Интернет заблокирован до подключения VPN', colour: 'amber', button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    // A failed check leaves its stage behind; the error is what tells why.
    { name: 'blocked after a failed start',
      patch: { blocked: true, stage: 'Проверка подписки...', last_error: 'Ошибка конфига sing-box: <b>decode</b> & всё' },
      line: 'Интернет заблокирован до подключения VPN · Ошибка конфига sing-box: <b>decode</b> & всё', colour: 'red',
      button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'blocked at rest without an error', patch: { blocked: true },
      line: 'Интернет заблокирован до подключения VPN', colour: 'red', button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
    { name: 'blocked wins over connected', patch: { blocked: true, connected: true, exit_ip: '203.0.113.5' },
      line: 'Интернет заблокирован до подключения VPN', colour: 'red', button: 'ОТКЛЮЧИТЬ', disabled: false, primary: false },
  ];
  test('follow the tunnel phase', async () => {
    const { page, draw } = await stubbedPage();
    for (const c of cases) {
      await draw(c.patch);
      assert.equal(await page.textContent('#st-conn'), c.line, c.name);
      assert.equal(await colourOf(page, '#st-conn'), colours[c.colour], c.name);
      assert.equal(await page.locator('#st-conn b').count(), 0, c.name);
      const btn = page.locator('#btn-toggle');
      assert.equal(await btn.textContent(), c.button, c.name);
      assert.equal(await btn.isDisabled(), c.disabled, c.name);
      assert.equal(await btn.evaluate((el) => el.classList.contains('primary')), c.primary, c.name);
    }
  });

  test('the button disconnects when the last status said connected, else connects', async () => {
    const { page, draw, requests, dialogs } = await stubbedPage();
    const answered = [];
    for (const p of ['/local/connect', '/local/disconnect']) {
      await page.route('**' + p, async (route) => {
        answered.push(p);
        await route.fulfill(p === '/local/connect'
          ? { status: 400, contentType: 'application/json', body: '{"error":"Нужны права администратора"}' }
          : { status: 200, contentType: 'application/json', body: '{"ok":true}' });
      });
    }
    await draw({ connected: true, tunnel_verified: true, exit_ip: '203.0.113.5' });
    await page.click('#btn-toggle');
    await waitFor(() => answered.length === 1, 'the disconnect');
    await draw({});
    await page.click('#btn-toggle');
    await waitFor(() => answered.length === 2, 'the connect');
    assert.deepEqual(answered, ['/local/disconnect', '/local/connect']);
    assert.deepEqual(sent(requests, '/local/disconnect'), [{ method: 'POST', type: null, body: null }]);
    assert.deepEqual(sent(requests, '/local/connect'), [{ method: 'POST', type: null, body: null }]);
    // A start under way is cancelled: ОТМЕНИТЬ sends the disconnect.
    await draw({ connecting: true, stage: 'Проверка связи...' });
    assert.equal(await page.textContent('#btn-toggle'), 'ОТМЕНИТЬ');
    await page.click('#btn-toggle');
    await waitFor(() => answered.length === 3, 'the cancel');
    assert.equal(answered[2], '/local/disconnect');
    answered.splice(2, 1);
    // A tunnel waiting for the network is held: the button ends it.
    await draw({ connecting: true, stage: 'Нет сети: ожидание...' });
    await page.click('#btn-toggle');
    await waitFor(() => answered.length === 3, 'the disconnect while waiting');
    assert.equal(answered[2], '/local/disconnect');
    // While the block holds, the button lifts it: during a start, during a
    // reconnect, and after a start that failed.
    const blocked = [
      { connecting: true, stage: 'Проверка подписки...' },
      { connecting: true, stage: 'Переподключение... (попытка 1)' },
      { last_error: 'Подписка не активна. Продлите в Личном кабинете.' },
    ];
    for (const patch of blocked) {
      await draw({ blocked: true, ...patch });
      const before = answered.length;
      await page.click('#btn-toggle');
      await waitFor(() => answered.length === before + 1, `the disconnect for ${JSON.stringify(patch)}`);
      assert.equal(answered.at(-1), '/local/disconnect', JSON.stringify(patch));
    }
    // A refused connect raises no dialog; its error shows through the status.
    await sleep(300);
    assert.deepEqual(dialogs, []);
  });
});

describe('subscription, device and referral lines', () => {
  const { siteURL } = pageSettings();
  const cases = [
    { patch: { days_remaining: 3650 }, sel: '#st-sub', text: 'Подписка активна: ∞ бессрочно', colour: 'green' },
    { patch: { days_remaining: 40000, expires_at: '' }, sel: '#st-sub', text: 'Подписка активна: ∞ бессрочно', colour: 'green' },
    { patch: { days_remaining: 3649, expires_at: '2025-03-01T12:00:00Z' }, sel: '#st-sub',
      text: 'Подписка активна: 3649 дн. (до 2025-03-01)', colour: 'green' },
    { patch: { days_remaining: 0, expires_at: '' }, sel: '#st-sub', text: 'Подписка активна: 0 дн. (до )', colour: 'green' },
    { patch: { days_remaining: 3, expires_at: '2025-03' }, sel: '#st-sub', text: 'Подписка активна: 3 дн. (до 2025-03)', colour: 'green' },
    { patch: { sub_active: false, days_remaining: 9999 }, sel: '#st-sub',
      text: 'Подписка не активна — продлите в Личном кабинете', colour: 'red' },
    // A device-limit refusal clears sub_active: the line tells of the limit, not of renewing.
    { patch: { sub_active: false, limit_error: 'Достигнут лимит устройств (2)' }, sel: '#st-sub',
      text: 'Подключение заблокировано: превышен лимит устройств', colour: 'red' },
    { patch: { sub_active: true, days_remaining: 12, limit_error: 'x' }, sel: '#st-sub',
      text: 'Подписка активна: 12 дн. (до 2030-01-31)', colour: 'green' },
    { patch: { max_devices: 0 }, sel: '#st-dev', text: 'Устройство: mac-anna · Лимит аккаунта: 5 устр.' },
    { patch: { max_devices: 3, device_name: '<i>Anna</i>' }, sel: '#st-dev',
      text: 'Устройство: <i>Anna</i> · Лимит аккаунта: 3 устр.' },
    { patch: {}, sel: '#ref-stats', text: 'Приглашено: 2 · Баланс: 40 ₽ · https://quenvar.io/r/R1' },
    { patch: { referral: { url: 'https://quenvar.io/r/<b>' } }, sel: '#ref-stats',
      text: 'Приглашено: 0 · Баланс: 0 ₽ · https://quenvar.io/r/<b>' },
    { patch: { referral: null }, sel: '#ref-stats', text: `20% от каждой оплаты приглашённых · ${siteURL}/partners` },
    { patch: { referral: { ...base.referral, url: '' } }, sel: '#ref-stats',
      text: `20% от каждой оплаты приглашённых · ${siteURL}/partners` },
    { patch: { logs: '12:00:01 VPN stopped\n<b>--- sing-box ---</b>\n' }, sel: '#logs-box',
      text: '12:00:01 VPN stopped\n<b>--- sing-box ---</b>\n' },
  ];
  test('are drawn as text from each report', async () => {
    const { page, draw } = await stubbedPage();
    for (const c of cases) {
      const what = `${c.sel} for ${JSON.stringify(c.patch)}`;
      await draw(c.patch);
      assert.equal(await page.textContent(c.sel), c.text, what);
      assert.equal(await page.locator(`${c.sel} *`).count(), 0, what);
      if (c.colour) assert.equal(await colourOf(page, c.sel), colours[c.colour], what);
    }
  });

  test('the check boxes take the three toggles', async () => {
    const { page, draw } = await stubbedPage();
    for (const t of [[true, false, true], [false, true, false], [true, true, true], [false, false, false]]) {
      await draw({ vpn_on: t[0], ai_on: t[1], ab_on: t[2] });
      assert.deepEqual([await page.isChecked('#tg-vpn'), await page.isChecked('#tg-ai'),
        await page.isChecked('#tg-ab')], t);
    }
  });

  test('a report older than a toggle change does not undo it, and changes go in order', async () => {
    const { page, draw, answer, requests } = await stubbedPage();
    await draw({ vpn_on: false, ai_on: true, ab_on: false });
    const held = [];
    await page.route('**/local/toggles', (route) => { held.push(route); });
    const answerNext = async (st) => {
      answer({ json: st });
      await held.shift().fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}\n' });
    };
    const toggles = () => sent(requests, '/local/toggles').map((r) => r.body);
    const isChecked = async () => [await page.isChecked('#tg-vpn'), await page.isChecked('#tg-ai'),
      await page.isChecked('#tg-ab')];

    await page.click('#tg-vpn');
    await waitFor(() => held.length === 1, 'the first change');
    // The program has not stored it yet, so its reports still say off.
    await draw({ vpn_on: false, ai_on: true, ab_on: false });
    assert.deepEqual(await isChecked(), [true, true, false]);
    await page.click('#tg-ab');
    await sleep(200);
    assert.equal(toggles().length, 1, 'the second change waits for the first');
    await answerNext({ ...base, version: '8.1', vpn_on: true, ai_on: true, ab_on: false });
    await waitFor(() => held.length === 1, 'the second change');
    assert.deepEqual(toggles(), [
      { vpn_on: true, ai_on: true, ab_on: false },
      { vpn_on: true, ai_on: true, ab_on: true },
    ]);
    assert.deepEqual(await isChecked(), [true, true, true]);
    await answerNext({ ...base, version: '8.2', vpn_on: true, ai_on: true, ab_on: true });
    await waitFor(async () => (await page.textContent('#hdr-meta')) === 'macos v8.2', 'the refresh');
    assert.deepEqual(await isChecked(), [true, true, true]);
    // Once the changes are answered, reports set the boxes again.
    await draw({ vpn_on: false, ai_on: false, ab_on: true });
    assert.deepEqual(await isChecked(), [false, false, true]);
  });

  test('copy without a referral link copies the partners page', async () => {
    const { page, draw } = await stubbedPage({ permissions: ['clipboard-read', 'clipboard-write'] });
    for (const referral of [null, { ...base.referral, url: '' }]) {
      await draw({ referral });
      await page.click('#btn-copy-ref');
      await waitFor(async () => (await page.textContent('#btn-copy-ref')) === 'Скопировано ✅', 'the copied label');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${siteURL}/partners`);
      await page.evaluate(() => navigator.clipboard.writeText('-'));
    }
  });
});

describe('banners and views', () => {
  test('the privilege banner follows is_root', async () => {
    const { page, draw } = await stubbedPage();
    const banner = page.locator('#priv-banner');
    await draw({ is_root: false });
    assert.equal(await banner.isVisible(), true);
    assert.equal(await banner.innerText(), '⚠️ Для поднятия системного TUN-туннеля запустите приложение с правами ' +
        'администратора (sudo quenvar на Linux или через Install-Quenvar.command / Quenvar.app на macOS).');
    assert.deepEqual(await banner.locator('code').allTextContents(),
        ['sudo quenvar', 'Install-Quenvar.command', 'Quenvar.app']);
    await draw({ is_root: true });
    assert.equal(await banner.isVisible(), false);
  });

  test('the update banner needs a version offer with an address, and stays once shown', async () => {
    const { page, draw } = await stubbedPage();
    const banner = page.locator('#update-banner');
    await draw({ update_available: true, update_url: '', update_version: '2.0.0' });
    assert.equal(await banner.isVisible(), false);
    await draw({ update_available: false, update_url: 'https://quenvar.io/dl', update_version: '2.0.0' });
    assert.equal(await banner.isVisible(), false);
    await draw({ update_available: true, update_url: 'https://quenvar.io/dl', update_version: '2.0.0' });
    assert.equal(await banner.innerText(), 'Доступна новая версия Quenvar v2.0.0. Скачать обновление');
    await draw({ logged_in: false });
    await draw({});
    assert.equal(await banner.isVisible(), true);
  });

  test('the device-limit banner shows while limit_error is set', async () => {
    const { page, draw } = await stubbedPage();
    const banner = page.locator('#limit-banner');
    await draw({ limit_error: 'Достигнут лимит <b>устройств</b> (2)' });
    assert.equal(await banner.isVisible(), true);
    assert.equal(await banner.locator('.limit-text').textContent(), 'Достигнут лимит <b>устройств</b> (2)');
    await draw({ limit_error: '', logged_in: false });
    assert.equal(await banner.isVisible(), false);
  });

  test('while signed out the main view keeps what it showed', async () => {
    const { page, draw } = await stubbedPage();
    const shown = ['#st-conn', '#st-sub', '#st-dev', '#ref-stats', '#logs-box', '#btn-toggle'];
    await draw({ connected: true, exit_ip: '198.51.100.1', vpn_on: true, logs: 'first' });
    const before = await texts(page, shown);
    await draw({
      logged_in: false, connected: false, last_error: 'nope', sub_active: false, vpn_on: false,
      ai_on: false, logs: 'second', device_name: 'other', referral: null, limit_error: 'limit',
    });
    assert.equal(await page.locator('#view-login').isVisible(), true);
    assert.equal(await page.locator('#view-main').isVisible(), false);
    // The banners are still redrawn; the main view is not.
    assert.equal(await page.locator('#limit-banner').isVisible(), true);
    assert.deepEqual(await texts(page, shown), before);
    assert.deepEqual([await page.isChecked('#tg-vpn'), await page.isChecked('#tg-ai')], [true, true]);
    await draw({ logs: 'third' });
    assert.equal(await page.locator('#view-main').isVisible(), true);
    assert.equal(await page.locator('#view-login').isVisible(), false);
    assert.equal(await page.textContent('#logs-box'), 'third');
  });

  const broken = [
    { name: 'a body that is not JSON', reply: { body: '<html>502</html>' } },
    { name: 'a JSON value that is no report', reply: { body: '[1,2]' } },
    { name: 'an error status', reply: { status: 500, json: { ...base, logged_in: false, version: '6.6.6' } } },
    { name: 'a failed request', reply: { abort: true } },
  ];
  for (const c of broken) {
    test(`a status request with ${c.name} leaves the page unchanged`, async () => {
      const { page, draw, answer, refresh, events } = await stubbedPage();
      await draw({ connected: true, exit_ip: '198.51.100.1', logs: 'kept' });
      const snapshot = async () => ({
        ...(await texts(page, ['#hdr-meta', '#st-conn', '#logs-box', '#btn-toggle'])),
        main: await page.locator('#view-main').isVisible(),
      });
      const before = await snapshot();
      answer(c.reply);
      const seen = events.length;
      await refresh();
      await waitFor(() => events.slice(seen).some((e) => /^(finished|failed) \/local\/status$/.test(e)),
          'the status request');
      await sleep(200);
      assert.deepEqual(await snapshot(), before);
      // The next good report is drawn as usual.
      await draw({ logs: 'next' });
      assert.equal(await page.textContent('#logs-box'), 'next');
    });
  }
});

describe('request routine', () => {
  const cases = [
    { name: 'a refusal without an error text', route: '/local/login', button: 'text=Войти по коду',
      signedOut: true, reply: { status: 400, body: '' }, dialog: 'Ошибка' },
    { name: 'a refusal with an empty error text', route: '/local/login', button: 'text=Войти по Email',
      signedOut: true, reply: { status: 403, body: '{"error":""}' }, dialog: 'Ошибка' },
    { name: 'a refusal that is not JSON', route: '/local/send-logs', button: 'text=Отправить логи',
      reply: { status: 502, body: '<html>Bad gateway</html>' }, dialog: 'Ошибка' },
    { name: 'a success that is not JSON', route: '/local/send-logs', button: 'text=Отправить логи',
      reply: { status: 200, body: 'fine' }, dialog: 'Логи отправлены (ok)' },
    { name: 'a success with a file', route: '/local/send-logs', button: 'text=Отправить логи',
      reply: { status: 200, body: '{"file":"<b>f</b>.txt","ok":true}' }, dialog: 'Логи отправлены (<b>f</b>.txt)' },
    { name: 'no answer at all', route: '/local/login', button: 'text=Войти по коду',
      signedOut: true, reply: { abort: true }, dialog: 'Ошибка' },
    { name: 'a success that is no object', route: '/local/login', button: 'text=Войти по коду',
      signedOut: true, reply: { status: 200, body: 'null' }, dialog: null },
  ];
  for (const c of cases) {
    test(`${c.name} from ${c.route}`, async () => {
      const { page, draw, dialogs, events } = await stubbedPage();
      if (c.signedOut) await draw({ logged_in: false });
      await page.route('**' + c.route, (route) => (c.reply.abort ? route.abort() : route.fulfill({
        status: c.reply.status, contentType: 'application/json', body: c.reply.body,
      })));
      await page.click(c.button);
      if (c.dialog === null) {
        await waitFor(() => events.includes('finished ' + c.route), 'the answer');
        await sleep(300);
        assert.deepEqual(dialogs, []);
      } else {
        const d = await waitForDialog(dialogs);
        assert.equal(d.type, 'alert');
        assert.equal(d.message, c.dialog);
      }
    });
  }
});

describe('page frame', () => {
  test('links open the site in a new tab, and nothing outside the program is loaded', async () => {
    const { siteURL, botLink, botHandle } = pageSettings();
    const { page, draw, requests } = await stubbedPage();
    await draw({ limit_error: 'x' });
    const links = await page.locator('a').evaluateAll((as) => as.map((a) => ({
      text: a.textContent, href: a.getAttribute('href'), target: a.target, rel: a.rel,
    })));
    const expected = [
      ['➕ Добавить устройство / слоты', `${siteURL}/dashboard#devices`],
      ['🔑 Отдельная лицензия', `${siteURL}/register?separate=1`],
      [`Открыть ${botHandle}`, botLink],
      ['Инструкции', `${siteURL}/instructions`],
      ['Личный кабинет', `${siteURL}/dashboard`],
      ['Инструкции', `${siteURL}/instructions`],
      ['Кабинет и вывод', `${siteURL}/dashboard#referral`],
    ];
    // The update link has no address until an offer arrives.
    const withAddress = links.filter((l) => l.href !== null);
    assert.deepEqual(withAddress.map((l) => [l.text, l.href]), expected);
    for (const l of links) {
      assert.equal(l.target, '_blank', l.text);
      assert.equal(l.rel, 'noopener noreferrer', l.text);
    }
    const origins = new Set(requests.map((r) => new URL(r.url).origin));
    assert.deepEqual([...origins], [app.origin]);
    const html = await (await fetch(app.url)).text();
    assert.doesNotMatch(html, /@[A-Z_]+@/);
    assert.doesNotMatch(html, /<(link|img|iframe)\b|<script [^>]*src=/);
  });

  test('is a dark centred column at most 460 px wide', async () => {
    const { page } = await stubbedPage();
    const geometry = await page.evaluate(() => {
      const r = document.querySelector('.wrap').getBoundingClientRect();
      return { left: r.left, width: r.width, viewport: document.documentElement.clientWidth,
        bg: getComputedStyle(document.body).backgroundColor,
        brandTail: getComputedStyle(document.querySelector('.brand span')).color,
        brand: document.querySelector('.brand').textContent };
    });
    assert.equal(geometry.width, 460);
    assert.ok(Math.abs(geometry.left - (geometry.viewport - 460) / 2) <= 1, JSON.stringify(geometry));
    assert.equal(geometry.bg, 'rgb(11, 15, 23)');
    assert.equal(geometry.brandTail, colours.amber);
    assert.equal(geometry.brand, 'Quenvar');
    await page.setViewportSize({ width: 360, height: 800 });
    const narrow = await page.evaluate(() => document.querySelector('.wrap').getBoundingClientRect().width);
    assert.equal(narrow, 360 - 40);
  });

  test('long unbreakable texts wrap inside a 390 px window, which never scrolls sideways', async () => {
    const { page, draw } = await stubbedPage();
    await page.setViewportSize({ width: 390, height: 800 });
    const word = (s) => s.repeat(40);
    const cases = [
      { last_error: 'Ошибка конфигурации: ' + word('/var/folders/xy/') + 'singbox.json:' + word('decode_') },
      { connecting: true, stage: word('Подключение…') },
      { blocked: true, last_error: 'Ошибка конфига sing-box: ' + word('decode_') },
      { limit_error: 'Лимит: ' + word('устройств') },
      { device_name: word('MacBook-Pro-') },
      { update_available: true, update_url: 'https://quenvar.io/dl', update_version: word('1.0.') },
    ];
    for (const patch of cases) {
      const what = Object.keys(patch).join(', ');
      await draw(patch);
      const m = await page.evaluate(() => ({
        page: document.scrollingElement.scrollWidth,
        window: document.documentElement.clientWidth,
        overflowing: [...document.querySelectorAll('.wrap *')]
            .filter((el) => el.offsetParent !== null && el.scrollWidth > el.clientWidth + 1 &&
                getComputedStyle(el).overflowX !== 'auto')
            .map((el) => el.id || el.className),
        conn: document.querySelector('#st-conn').getBoundingClientRect().height,
      }));
      assert.ok(m.page <= m.window, `${what}: the page is ${m.page} px wide in a ${m.window} px window`);
      assert.deepEqual(m.overflowing, [], what);
    }
    // The error is shown whole, over several lines.
    await draw(cases[0]);
    assert.equal(await page.textContent('#st-conn'), cases[0].last_error);
    const lines = await page.locator('#st-conn').evaluate((el) =>
      Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
    assert.ok(lines > 3, `${lines} lines`);
    await page.screenshot({ path: screenshotPath('narrow-long-error'), fullPage: true });
  });
});
