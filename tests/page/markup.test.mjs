// The markup contract the client script relies on: ids, texts, hidden states,
// accessibility hooks, icon placeholders and the document settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { frontendDir } from './lib/browser.mjs';
import { startPageHarness, scene } from './fixtures/markup/page.mjs';

const ids = [
  'auth-panel', 'auth-heading', 'auth-form', 'login-server', 'login-name', 'login', 'login-status', 'cancel-login',
  'home-button', 'request-count', 'call-entry', 'call-name', 'call-time', 'new-room', 'rooms', 'self-avatar', 'self-name', 'network', 'settings',
  'room-name', 'conn-badge', 'incoming',
  'home', 'add-friend', 'new-call', 'request-section', 'requests', 'friends', 'outgoing-section', 'outgoing',
  'room-content', 'wave', 'voice-kind', 'voice-title', 'voice-toggle', 'voice-action', 'mute', 'deafen',
  'chat-title', 'chat-total', 'history', 'edit-bar', 'edit-cancel', 'composer', 'draft', 'send', 'people-count', 'members', 'invite', 'notice',
  'reconnect', 'reconnect-text', 'reconnect-now',
  'room-dialog', 'room-form', 'new-name', 'create-guests',
  'friend-dialog', 'friend-form', 'friend-email-label', 'friend-email',
  'people-dialog', 'people-form', 'picker-title', 'pick-guests', 'picker-submit',
  'delete-dialog', 'delete-form',
  'prefs', 'prefs-form', 'name-input', 'input-device', 'output-device', 'devices', 'vol-label', 'volume',
  'noise', 'ring-sound', 'message-notices', 'close-to-tray-row', 'close-to-tray', 'ptt', 'ptt-key-caption', 'ptt-key', 'ptt-note', 'account-email', 'logout',
  'member-popover', 'member-popover-name', 'member-volume-label', 'member-volume', 'member-mute',
];

const hiddenAtLoad = ['login-server', 'cancel-login', 'call-entry', 'reconnect', 'request-section', 'outgoing-section', 'room-content', 'mute', 'deafen', 'invite', 'notice', 'member-popover', 'edit-bar', 'close-to-tray-row', 'ptt-note'];

// [id, tag, text at load (whitespace collapsed), attributes]
const elements = [
  ['auth-heading', 'H1', 'Вход в приложение', {}],
  ['login-server', 'P', '', { class: 'muted-text' }],
  ['login-name', 'INPUT', '', { type: 'text', maxlength: '32', placeholder: 'Можно указать позже', autocomplete: 'off', required: null }],
  ['login', 'BUTTON', 'Войти через браузер', { type: 'submit', class: 'primary' }],
  ['login-status', 'P', 'Подтвердите аккаунт в браузере.', { class: 'muted-text', role: 'status' }],
  ['cancel-login', 'BUTTON', 'Отменить вход', { type: 'button', class: 'text-btn' }],
  ['home-button', 'BUTTON', 'Друзья', { class: 'rail-home' }],
  ['request-count', 'SPAN', '', {}],
  ['call-entry', 'BUTTON', '', { type: 'button', class: 'room call-entry active', 'aria-current': 'true' }],
  ['new-room', 'BUTTON', '', { class: 'icon-btn', title: 'Создать канал', 'aria-label': 'Создать канал' }],
  ['rooms', 'NAV', '', { 'aria-label': 'Мои каналы' }],
  ['self-avatar', 'DIV', '', { class: 'avatar' }],
  ['self-name', 'STRONG', '', {}],
  ['network', 'SMALL', 'Подключение', {}],
  ['settings', 'BUTTON', '', { class: 'icon-btn', title: 'Настройки', 'aria-label': 'Настройки' }],
  ['room-name', 'H1', 'Друзья', {}],
  ['conn-badge', 'DIV', 'Подключение', { class: 'conn-badge' }],
  ['incoming', 'DIV', '', { 'aria-live': 'polite' }],
  ['home', 'SECTION', null, {}],
  ['add-friend', 'BUTTON', 'Добавить по e-mail', { class: 'voice-join' }],
  ['new-call', 'BUTTON', 'Начать звонок', { class: 'secondary' }],
  ['request-section', 'SECTION', 'Входящие заявки', {}],
  ['outgoing-section', 'SECTION', 'Отправленные заявки', {}],
  ['room-content', 'DIV', null, { class: 'content' }],
  ['wave', 'CANVAS', '', { 'aria-hidden': 'true' }],
  ['voice-kind', 'SPAN', 'Голосовой канал', {}],
  ['voice-title', 'H2', 'Вне эфира', {}],
  ['voice-toggle', 'BUTTON', 'Войти в эфир', { class: 'voice-join' }],
  ['voice-action', 'SPAN', 'Войти в эфир', {}],
  ['mute', 'BUTTON', '', { class: 'voice-tool', title: 'Выключить микрофон', 'aria-label': 'Выключить микрофон' }],
  ['deafen', 'BUTTON', '', { class: 'voice-tool', title: 'Выключить звук', 'aria-label': 'Выключить звук' }],
  ['chat-title', 'SPAN', 'Чат канала', {}],
  ['chat-total', 'SPAN', '0', { class: 'chat-total' }],
  ['history', 'DIV', '', { class: 'history', role: 'log', 'aria-label': 'Сообщения канала', 'aria-live': 'polite' }],
  ['edit-bar', 'DIV', 'Изменение сообщения Отмена', { class: 'edit-bar' }],
  ['edit-cancel', 'BUTTON', 'Отмена', { type: 'button', class: 'text-btn' }],
  ['composer', 'FORM', null, { class: 'composer' }],
  ['draft', 'TEXTAREA', '', { rows: '1', maxlength: '2000', 'aria-label': 'Сообщение', placeholder: 'Написать в канал…' }],
  ['send', 'BUTTON', '', { type: 'submit', class: 'send-btn', title: 'Отправить', 'aria-label': 'Отправить сообщение' }],
  ['people-count', 'SPAN', '0', { class: 'count' }],
  ['members', 'DIV', '', {}],
  ['invite', 'BUTTON', 'Пригласить друзей', { class: 'text-btn' }],
  ['notice', 'DIV', '', { role: 'status' }],
  ['reconnect', 'DIV', null, { class: 'reconnect', role: 'status' }],
  ['reconnect-now', 'BUTTON', 'Переподключиться', { type: 'button', class: 'secondary' }],
  ['new-name', 'INPUT', '', { type: 'text', maxlength: '32', placeholder: 'Например, Музыка', required: '' }],
  ['create-guests', 'DIV', '', {}],
  ['friend-email', 'INPUT', '', { type: 'email', required: '' }],
  ['picker-title', 'H2', '', {}],
  ['pick-guests', 'DIV', '', {}],
  ['picker-submit', 'BUTTON', '', { type: 'submit', class: 'primary' }],
  ['name-input', 'INPUT', '', { type: 'text', maxlength: '32', required: '', autocomplete: 'off' }],
  ['input-device', 'SELECT', '', {}],
  ['output-device', 'SELECT', '', {}],
  ['devices', 'BUTTON', 'Разрешить доступ и обновить устройства', { type: 'button', class: 'text-btn' }],
  ['vol-label', 'OUTPUT', '', {}],
  ['volume', 'INPUT', '', { type: 'range', min: '0', max: '100' }],
  ['noise', 'INPUT', '', { type: 'checkbox' }],
  ['ring-sound', 'INPUT', '', { type: 'checkbox' }],
  ['message-notices', 'INPUT', '', { type: 'checkbox' }],
  ['close-to-tray', 'INPUT', '', { type: 'checkbox' }],
  ['ptt', 'INPUT', '', { type: 'checkbox' }],
  ['ptt-key-caption', 'SPAN', 'Клавиша рации', {}],
  ['ptt-key', 'BUTTON', '', { type: 'button', class: 'key-choice', 'aria-describedby': 'ptt-key-caption' }],
  ['ptt-note', 'P', '', { class: 'muted-text', role: 'status' }],
  ['member-popover', 'DIV', 'Громкость Без звука', { class: 'member-popover', role: 'dialog', 'aria-labelledby': 'member-popover-name' }],
  ['member-volume', 'INPUT', '', { type: 'range', class: 'member-volume', min: '0', max: '200', step: '5', value: '100' }],
  ['member-mute', 'INPUT', '', { type: 'checkbox' }],
  ['account-email', 'P', '', { class: 'muted-text' }],
  ['logout', 'BUTTON', 'Выйти из аккаунта', { type: 'button', class: 'text-btn' }],
];

// [dialog, form, heading, labels in order, submit text]
const dialogs = [
  ['room-dialog', 'room-form', 'Новый канал', ['Название'], 'Создать канал'],
  ['friend-dialog', 'friend-form', 'Добавить друга', ['E-mail друга'], 'Отправить заявку'],
  ['people-dialog', 'people-form', '', [], ''],
  ['delete-dialog', 'delete-form', 'Удалить сообщение?', [], 'Удалить'],
  ['prefs', 'prefs-form', 'Настройки', ['Ваш ник', 'Микрофон', 'Устройство вывода', 'Громкость участников', 'Шумоподавление', 'Звук звонка', 'Уведомления о сообщениях', 'Сворачивать в трей при закрытии', 'Режим рации'], 'Сохранить'],
];

const placeholders = [
  ['#new-room', 'plus'],
  ['#settings', 'settings'],
  ['.heading-mark', 'hash'],
  ['.voice-label > span:first-child', 'radio'],
  ['#voice-toggle > span:first-child', 'headphones'],
  ['.chat-head h2 > span:first-child', 'chat'],
  ['#call-entry > span:first-child', 'phone'],
  ['#send', 'send'],
  ['#room-dialog .close', 'close'],
  ['#friend-dialog .close', 'close'],
  ['#people-dialog .close', 'close'],
  ['#delete-dialog .close', 'close'],
  ['#prefs .close', 'close'],
];

let harness;
let page;
before(async () => {
  harness = await startPageHarness();
  page = await harness.open();
});
after(async () => { await harness?.close(); });

test('document settings and the module script last in the body', async () => {
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    scheme: document.querySelector('meta[name="color-scheme"]')?.content,
    viewport: document.querySelector('meta[name="viewport"]')?.content,
    iconHref: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
    bodyClass: document.body.className,
    last: (({ tagName, type, src }) => ({ tagName, type, src: src.split('/').pop() }))(document.body.lastElementChild),
    scripts: document.scripts.length,
    regions: [...document.body.children].map((e) => e.id || e.tagName.toLowerCase() + (e.className ? '.' + e.className : '')),
  }));
  assert.deepEqual(doc, {
    lang: 'ru',
    charset: 'UTF-8',
    title: 'Zemlor',
    scheme: 'dark',
    viewport: 'width=device-width, initial-scale=1',
    iconHref: 'data:,',
    bodyClass: 'signed-out',
    last: { tagName: 'SCRIPT', type: 'module', src: 'app.js' },
    scripts: 1,
    regions: ['auth-panel', 'aside.sidebar', 'main', 'notice', 'reconnect', 'room-dialog', 'friend-dialog', 'people-dialog', 'delete-dialog', 'prefs', 'member-popover', 'script'],
  });
});

test('no inline script, style or handler, so the shell\'s content policy holds', async () => {
  const html = await fs.readFile(path.join(frontendDir, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\sstyle=/i);
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  assert.doesNotMatch(html, /javascript:/i);
  for (const [, attrs] of html.matchAll(/<script([^>]*)>/gi)) assert.match(attrs, /\ssrc="/);
});

test('every id occurs exactly once and no other id exists', async () => {
  const found = await page.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => e.id));
  assert.equal(ids.length, 92);
  assert.deepEqual([...found].sort(), [...ids].sort());
});

test('texts, kinds and attributes at load', async () => {
  const actual = await page.evaluate((list) => list.map(([id, , , attrs]) => {
    const e = document.getElementById(id);
    const values = Object.fromEntries(Object.keys(attrs).map((name) => [name, e.getAttribute(name)]));
    return [id, e.tagName, e.textContent.replace(/\s+/g, ' ').trim(), values];
  }), elements);
  for (const [index, [id, tag, text, attrs]] of elements.entries()) {
    const [, actualTag, actualText, actualAttrs] = actual[index];
    assert.equal(actualTag, tag, id);
    if (text !== null) assert.ok(text === '' ? actualText === '' : actualText.startsWith(text), `${id}: "${actualText}"`);
    assert.deepEqual(actualAttrs, attrs, id);
  }
});

test('hidden states at load', async () => {
  const hidden = await page.evaluate(() => [...document.querySelectorAll('[hidden]')].map((e) => e.id));
  assert.deepEqual(hidden.sort(), [...hiddenAtLoad].sort());
  const open = await page.evaluate(() => [...document.querySelectorAll('dialog')].filter((d) => d.open).length);
  assert.equal(open, 0);
});

test('structure points the script relies on', async () => {
  const s = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const toggle = $('voice-toggle');
    const badge = $('conn-badge');
    return {
      toggleChildren: [...toggle.children].map((c) => c.id || c.tagName),
      badgeChildren: [...badge.children].map((c) => c.tagName),
      badgeText: badge.querySelector('span').textContent,
      networkNodes: [...$('network').childNodes].map((n) => n.nodeName),
      brandBars: document.querySelectorAll('.sidebar .brandmark[aria-hidden="true"] > i').length,
      brandDots: [...document.querySelectorAll('.brand-dot')].map((d) => d.textContent),
      authLabelled: $('auth-panel').getAttribute('aria-labelledby'),
      authFormChildren: [...$('auth-form').children].map((c) => c.id || c.className || c.tagName),
      newRoomInSection: $('new-room').parentElement.className,
      accountOrder: [...document.querySelector('.account').children].map((c) => c.id || c.className),
      heroActions: [...document.querySelector('.hero-actions').children].map((c) => c.id),
      composerChildren: [...$('composer').children].map((c) => c.id),
      peopleHead: [...document.querySelector('.people-head').children].map((c) => c.id || c.className),
      conversationName: document.querySelector('.conversation').getAttribute('aria-label'),
      mainOrder: [...document.querySelector('main').children].map((c) => c.id || c.className),
      volumeFor: document.querySelector('label.volume-label').htmlFor,
      loginFor: document.querySelector('label[for="login-name"]')?.textContent,
      noiseLabel: $('noise').parentElement.textContent.trim(),
      pressed: [$('mute').getAttribute('aria-pressed'), $('deafen').getAttribute('aria-pressed')],
    };
  });
  assert.deepEqual(s, {
    toggleChildren: ['SPAN', 'voice-action'],
    badgeChildren: ['I', 'SPAN'],
    badgeText: 'Подключение',
    networkNodes: ['I', '#text'],
    brandBars: 4,
    brandDots: ['.', '.'],
    authLabelled: 'auth-heading',
    authFormChildren: ['brand', 'auth-heading', 'login-server', 'LABEL', 'login-name', 'login', 'login-status', 'cancel-login'],
    newRoomInSection: 'rail-section',
    accountOrder: ['self-avatar', 'account-info', 'settings'],
    heroActions: ['voice-toggle', 'mute', 'deafen'],
    composerChildren: ['draft', 'send'],
    peopleHead: ['kicker', 'people-count'],
    conversationName: 'Голосовой канал и чат',
    mainOrder: ['topbar', 'incoming', 'home', 'room-content'],
    volumeFor: 'volume',
    loginFor: 'Ваш ник',
    noiseLabel: 'Шумоподавление',
    pressed: ['false', 'false'],
  });
});

test('each dialog: one form, a head row with a plain close button, its fields inside labels', async () => {
  const actual = await page.evaluate((list) => list.map(([dialogId]) => {
    const dialog = document.getElementById(dialogId);
    const form = dialog.querySelector('form');
    const head = form.firstElementChild;
    const close = head.querySelector('button');
    const submit = form.querySelector('button[type="submit"]');
    return {
      forms: dialog.querySelectorAll('form').length,
      formId: form.id,
      formIsChild: form.parentElement === dialog,
      headClass: head.className,
      heading: head.querySelector('h2').textContent,
      close: [close.type, close.className, close.getAttribute('aria-label'), close.hasAttribute('title'), close.dataset.icon],
      labels: [...form.querySelectorAll('label')].map((l) => l.textContent.replace(/\s+/g, ' ').trim()),
      unlabelled: [...form.querySelectorAll('input, select')].filter((f) => !f.labels?.length).map((f) => f.id),
      submit: [submit.className, submit.textContent],
    };
  }), dialogs);
  for (const [index, [dialogId, formId, heading, labels, submit]] of dialogs.entries()) {
    assert.deepEqual(actual[index], {
      forms: 1,
      formId,
      formIsChild: true,
      headClass: 'dialog-head',
      heading,
      close: ['button', 'icon-btn close', 'Закрыть', false, 'close'],
      labels,
      unlabelled: [],
      submit: ['primary', submit],
    }, dialogId);
  }
  const legend = await page.evaluate(() => document.querySelector('#room-form fieldset > legend').textContent);
  assert.equal(legend, 'Пригласить друзей');
  const example = await page.getAttribute('#friend-email', 'placeholder');
  assert.match(example, /^[^@\s]+@example\.com$/);
});

test('icon placeholders name the right icons and nothing else carries one', async () => {
  const actual = await page.evaluate((list) => ({
    named: list.map(([selector]) => document.querySelector(selector)?.dataset.icon),
    total: document.querySelectorAll('[data-icon]').length,
  }), placeholders);
  assert.deepEqual(actual.named, placeholders.map(([, name]) => name));
  assert.equal(actual.total, placeholders.length);
});

test('the platform validates the forms before any script sees them', async () => {
  const result = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const submitted = [];
    window.submittedForms = submitted;
    for (const form of document.forms) {
      form.addEventListener('submit', (event) => { event.preventDefault(); submitted.push(form.id); });
    }
    $('friend-email').value = 'not an address';
    const badEmail = $('friend-email').checkValidity();
    $('friend-email').value = 'anna@gmail.com';
    const goodEmail = $('friend-email').checkValidity();
    $('room-dialog').showModal();
    $('room-form').requestSubmit();
    $('room-dialog').close();
    return { badEmail, goodEmail, submitted, emptyRoomName: $('new-name').validity.valueMissing };
  });
  assert.deepEqual(result, { badEmail: false, goodEmail: true, submitted: [], emptyRoomName: true });

  // Enter in the optional nickname submits the sign-in form, also when empty.
  await page.focus('#login-name');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.submittedForms), ['auth-form']);
});

// The desktop shell serves the page under this policy; it lives in the shell's source.
async function shellPolicy() {
  const source = await fs.readFile(path.join(frontendDir, '../../src/shell/qt/page_files.h'), 'utf8');
  const policy = source.match(/kContentSecurityPolicy\s*=\s*"([^"]+)"/)?.[1];
  assert.ok(policy, 'content policy found in the shell');
  return policy;
}

test('the page in every main state breaks nothing of the shell\'s content policy', async () => {
  const policy = await shellPolicy();
  const strict = await harness.open();
  const violations = [];
  strict.on('console', (message) => { if (/Content.Security.Policy/i.test(message.text())) violations.push(message.text()); });
  await strict.route('**/index.html', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': policy } });
  });
  for (const state of ['homeState', 'roomState', 'settingsState']) {
    await strict.goto(`${harness.origin}/index.html`);
    await strict.evaluate(() => document.addEventListener('securitypolicyviolation', (e) => console.log(`Content-Security-Policy: ${e.violatedDirective} ${e.blockedURI}`)));
    await scene(strict, state);
    assert.equal(await strict.evaluate(() => getComputedStyle(document.querySelector('.sidebar')).backgroundColor), 'rgb(18, 19, 20)', 'style sheet applied');
  }
  assert.deepEqual(violations, []);
  await strict.context().close();
});
