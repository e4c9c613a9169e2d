// Signing in and out through the page, against the real program and the
// stand-in account service.
import assert from 'node:assert/strict';
import os from 'node:os';
import { describe, test } from 'node:test';

import {
  PLATFORM, colourOf, colours, openPage, pageSettings, screenshotPath, sent, signInByCode, useStand, waitFor,
  waitForDialog,
} from './helpers.mjs';

const stand = useStand();

async function bindRequests() {
  return (await stand.service.requests())
      .filter((r) => r.path === '/api/v1/client/bind')
      .map((r) => JSON.parse(r.body));
}

describe('sign-in view', () => {
  test('is shown with its texts while no device is bound', async () => {
    const a = await stand.app();
    const { page } = await openPage(stand.browser, a);
    const { botHandle } = pageSettings();
    await page.locator('#view-login').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#view-main').isVisible(), false);
    assert.equal(await page.locator('#hdr-meta').textContent(), `${PLATFORM} v1.0.3`);
    assert.equal(await page.title(), 'Quenvar Desktop');
    assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
    const login = page.locator('#view-login');
    assert.equal(await login.locator('.card-title').textContent(), 'Вход в аккаунт');
    assert.equal(await login.locator('.hint').textContent(),
        `Получите 6-значный код в ${botHandle} или Личном кабинете (или войдите по Email и паролю).`);
    assert.equal(await page.getAttribute('#in-code', 'placeholder'), '123456');
    assert.equal(await page.getAttribute('#in-pass', 'placeholder'), 'Пароль');
    assert.equal(await page.getAttribute('#in-pass', 'type'), 'password');
    assert.equal(await page.getAttribute('#in-email', 'type'), 'email');
    assert.deepEqual(await login.locator('label').allTextContents(), ['6-значный код', 'Email', 'Пароль']);
    assert.deepEqual(await login.locator('button').allTextContents(), ['Войти по коду', 'Войти по Email']);
    assert.equal(await login.locator('.divider').textContent(), '— или по Email и паролю —');
    await page.screenshot({ path: screenshotPath('sign-in'), fullPage: true });
  });

  test('sign-in by code sends the trimmed code and switches to the main view', async () => {
    await stand.service.addAccount({ code: '246810' });
    const a = await stand.app();
    const { page, requests, dialogs } = await openPage(stand.browser, a);
    await page.locator('#view-login').waitFor({ state: 'visible' });
    await signInByCode(page, ' 246810  ');

    assert.deepEqual(sent(requests, '/local/login'),
        [{ method: 'POST', type: 'application/json', body: { code: '246810' } }]);
    assert.equal((await bindRequests()).at(-1).code, '246810');
    assert.equal(await page.locator('#view-login').isVisible(), false);
    assert.deepEqual(dialogs, []);

    // The main view is drawn from the account's configuration.
    const st = await a.status();
    assert.equal(await page.textContent('#st-conn'), 'Отключён');
    assert.equal(await colourOf(page, '#st-conn'), colours.muted);
    assert.equal(await page.textContent('#st-sub'),
        `Подписка активна: 30 дн. (до ${st.expires_at.slice(0, 10)})`);
    assert.match(st.expires_at, /^\d{4}-\d\d-\d\dT/);
    assert.equal(await colourOf(page, '#st-sub'), colours.green);
    assert.equal(await page.textContent('#st-dev'), `Устройство: ${os.hostname()} · Лимит аккаунта: 5 устр.`);
    assert.equal(await page.textContent('#btn-toggle'), 'ПОДКЛЮЧИТЬ');
    assert.match(await page.textContent('#logs-box'), /Bound device #\d+ \(macos\)/);
    // The code is not kept for the next person at this computer.
    assert.equal(await page.inputValue('#in-code'), '');
  });

  test('sign-in by e-mail trims the address and sends the password unchanged', async () => {
    await stand.service.addAccount({ email: 'anna@example.com', password: ' pass word ' });
    const a = await stand.app();
    const { page, requests, dialogs } = await openPage(stand.browser, a);
    await page.fill('#in-email', '  Anna@Example.com ');
    await page.fill('#in-pass', ' pass word ');
    await page.click('text=Войти по Email');
    await page.locator('#view-main').waitFor({ state: 'visible' });
    assert.deepEqual(sent(requests, '/local/login'), [{
      method: 'POST',
      type: 'application/json',
      body: { email: 'Anna@Example.com', password: ' pass word ' },
    }]);
    assert.deepEqual(dialogs, []);
    assert.equal(await page.locator('#view-login').isVisible(), false);
    // Nor the password; the address stays, as a convenience.
    assert.equal(await page.inputValue('#in-pass'), '');
    assert.equal(await page.inputValue('#in-email'), 'Anna@Example.com');
  });

  const refusals = [
    { name: 'a wrong code', fill: { '#in-code': '000000' }, button: 'Войти по коду',
      message: 'Неверный или устаревший код входа' },
    { name: 'a wrong password', fill: { '#in-email': 'boris@example.com', '#in-pass': 'nope' },
      button: 'Войти по Email', message: 'Неверный e-mail или пароль' },
  ];
  for (const c of refusals) {
    test(`a refusal for ${c.name} refreshes, then alerts the service's text`, async () => {
      await stand.service.addAccount({ code: '135790', email: 'boris@example.com', password: 'right' });
      const a = await stand.app();
      const { page, dialogs, events } = await openPage(stand.browser, a);
      await page.locator('#view-login').waitFor({ state: 'visible' });
      for (const [sel, value] of Object.entries(c.fill)) await page.fill(sel, value);
      await page.click(`text=${c.button}`);
      const d = await waitForDialog(dialogs);
      assert.equal(d.type, 'alert');
      assert.equal(d.message, c.message);
      // A status request was answered between the refusal and the alert.
      const answered = events.indexOf('finished /local/login');
      const dialog = events.indexOf('dialog');
      assert.ok(answered >= 0 && dialog > answered, events.join(', '));
      assert.ok(events.slice(answered, dialog).includes('finished /local/status'), events.join(', '));
      assert.equal(await page.locator('#view-login').isVisible(), true);
      assert.equal(await page.locator('#view-main').isVisible(), false);
      assert.equal((await a.status()).logged_in, false);
      // A refused attempt keeps what was typed, to be corrected.
      for (const [sel, value] of Object.entries(c.fill)) assert.equal(await page.inputValue(sel), value);
    });
  }

  test('a sign-in made elsewhere empties the code and password typed here', async () => {
    await stand.service.addAccount({ code: '975310' });
    const a = await stand.app();
    const { page } = await openPage(stand.browser, a);
    await page.locator('#view-login').waitFor({ state: 'visible' });
    await page.fill('#in-code', '975310');
    await page.fill('#in-pass', 'half typed');
    // Another tab signs the device in; this page learns of it from the status.
    const res = await fetch(a.url + 'local/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"code":"975310"}',
    });
    assert.equal(res.status, 200);
    await page.locator('#view-main').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#in-code'), '');
    assert.equal(await page.inputValue('#in-pass'), '');
  });
});

describe('privilege banner', () => {
  test('shows only while the program runs without administrator rights', async () => {
    const root = process.getuid() === 0;
    // As root, a second run under the unprivileged user "nobody".
    const plain = await stand.app({ asNobody: root });
    const { page } = await openPage(stand.browser, plain);
    const banner = page.locator('#priv-banner');
    await banner.waitFor({ state: 'visible' });
    assert.equal(await banner.innerText(), '⚠️ Для поднятия системного TUN-туннеля запустите приложение с ' +
        'правами администратора (sudo quenvar на Linux или через Install-Quenvar.command / Quenvar.app на macOS).');
    if (root) {
      const admin = await stand.app();
      await page.goto(admin.url);
      await page.locator('#view-login').waitFor({ state: 'visible' });
      assert.equal(await banner.isVisible(), false);
    }
  });
});

describe('change account', () => {
  test('signs out, unbinds the device and returns to the sign-in view', async () => {
    await stand.service.addAccount({ code: '112233' });
    const a = await stand.app();
    const { page, requests, dialogs } = await openPage(stand.browser, a);
    await signInByCode(page, '112233');
    const token = (await stand.service.get('devices')).at(-1).token;
    // Whatever the hidden form was left holding goes with the account.
    await page.evaluate(() => {
      document.getElementById('in-code').value = '112233';
      document.getElementById('in-pass').value = 'secret';
    });
    await page.click('text=Сменить аккаунт');
    await page.locator('#view-login').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#view-main').isVisible(), false);
    assert.equal(await page.inputValue('#in-code'), '');
    assert.equal(await page.inputValue('#in-pass'), '');
    assert.deepEqual(sent(requests, '/local/logout'), [{ method: 'POST', type: null, body: null }]);
    assert.deepEqual(dialogs, []);
    assert.equal((await a.status()).logged_in, false);
    await waitFor(async () => (await stand.service.requests()).some(
        (r) => r.path === '/api/v1/client/unbind' &&
            r.headers.some(([k, v]) => k.toLowerCase() === 'x-device-token' && v === token)),
        'the unbind request');
  });
});
