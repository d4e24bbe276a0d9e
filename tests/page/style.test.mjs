// The style sheet measured in Chromium: frame sizes per breakpoint, state
// classes, overflow handling and the page that never scrolls as a whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { frontendDir } from './lib/browser.mjs';
import { startPageHarness, scene } from './fixtures/markup/page.mjs';

let harness;
let tab;
before(async () => {
  harness = await startPageHarness();
  tab = await harness.open();
});

// The shared tab, loaded afresh at the given window size.
const fresh = (options) => harness.reload(tab, options);
after(async () => { await harness?.close(); });

async function roomPage(options) {
  const page = await fresh(options);
  await scene(page, 'roomState');
  return page;
}

// Computed values of the frame that the breakpoints change.
function frame(page) {
  return page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const css = (selector) => getComputedStyle(document.querySelector(selector));
    const pad = (s) => [s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft].map(parseFloat);
    const brand = css('.sidebar .brand');
    const account = css('.account');
    return {
      sidebar: box('.sidebar').width,
      people: box('.people').width,
      conversationPadding: pad(css('.conversation')),
      peoplePadding: pad(css('.people')),
      brandHeight: box('.sidebar .brand').height,
      brandPadding: [parseFloat(brand.paddingLeft), parseFloat(brand.paddingRight)],
      brandWord: brand.fontSize,
      topbarHeight: box('.topbar').height,
      topbarPadding: [parseFloat(css('.topbar').paddingLeft), parseFloat(css('.topbar').paddingRight)],
      edgesLineUp: box('.sidebar .brand').bottom === box('.topbar').bottom,
      account: [...pad(account), account.columnGap],
      heroPadding: pad(css('.hero-content')),
      voiceCardMin: css('.voice-card').minHeight,
      chatHeadTop: css('.chat-head').paddingTop,
    };
  });
}

const breakpoints = [
  { width: 1051, sidebar: 220, people: 216, conversation: [25, 26, 22, 26], peoplePad: [28, 17, 28, 17], brand: 80, brandPad: [23, 23], word: '37px', topbar: 80, topbarPad: [30, 30], account: [17, 15, 17, 15, '10px'], hero: [23, 26, 23, 26], card: '178px', chatTop: '25px' },
  { width: 1050, sidebar: 184, people: 169, conversation: [20, 18, 17, 18], peoplePad: [23, 12, 23, 12], brand: 80, brandPad: [18, 23], word: '37px', topbar: 80, topbarPad: [30, 30], account: [17, 15, 17, 15, '10px'], hero: [23, 26, 23, 26], card: '178px', chatTop: '25px' },
  { width: 830, sidebar: 156, people: 147, conversation: [16, 13, 16, 13], peoplePad: [20, 10, 20, 10], brand: 65, brandPad: [12, 12], word: '30px', topbar: 65, topbarPad: [18, 18], account: [12, 8, 12, 8, '6px'], hero: [19, 19, 19, 19], card: '151px', chatTop: '17px' },
];

test('frame sizes at the breakpoints', async () => {
  for (const b of breakpoints) {
    const page = await roomPage({ width: b.width, height: 790 });
    assert.deepEqual(await frame(page), {
      sidebar: b.sidebar,
      people: b.people,
      conversationPadding: b.conversation,
      peoplePadding: b.peoplePad,
      brandHeight: b.brand,
      brandPadding: b.brandPad,
      brandWord: b.word,
      topbarHeight: b.topbar,
      topbarPadding: b.topbarPad,
      edgesLineUp: true,
      account: b.account,
      heroPadding: b.hero,
      voiceCardMin: b.card,
      chatHeadTop: b.chatTop,
    }, `width ${b.width}`);
  }
});

test('tokens, base text and surfaces', async () => {
  const page = await roomPage();
  const values = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const css = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      tokens: ['--panel', '--line', '--muted', '--orange'].map((name) => root.getPropertyValue(name).trim()),
      scheme: root.colorScheme,
      body: [css('body').fontSize, css('body').lineHeight, css('body').color, css('body').backgroundColor, css('body').margin],
      sidebar: css('.sidebar').backgroundColor,
      topbar: css('.topbar').backgroundColor,
      boxSizing: css('.composer').boxSizing,
    };
  });
  assert.deepEqual(values, {
    tokens: ['#1b1c1d', '#323334', '#a19f9c', '#ff9460'],
    scheme: 'dark',
    body: ['15px', '21.75px', 'rgb(242, 239, 233)', 'rgb(23, 24, 25)', '0px'],
    sidebar: 'rgb(18, 19, 20)',
    topbar: 'rgb(25, 26, 27)',
    boxSizing: 'border-box',
  });
});

test('signed-out shows only the sign-in screen; signed in shows the home panel', async () => {
  const page = await fresh();
  const shown = () => page.evaluate(() => ['#auth-panel', '.sidebar', 'main', '#home', '#room-content']
    .map((s) => getComputedStyle(document.querySelector(s)).display !== 'none'));
  assert.deepEqual(await shown(), [true, false, false, true, false]);
  await page.evaluate(() => document.body.classList.remove('signed-out'));
  assert.deepEqual(await shown(), [false, true, true, true, false]);
});

test('the hidden attribute beats every display mode', async () => {
  const page = await roomPage();
  const displays = () => page.evaluate(() => ['mute', 'deafen', 'room-content', 'home']
    .map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(await displays(), ['grid', 'grid', 'grid', 'none']);
  await page.evaluate(() => { for (const id of ['mute', 'deafen', 'room-content']) document.getElementById(id).hidden = true; });
  assert.deepEqual(await displays(), ['none', 'none', 'none', 'none']);
});

// [what, setup in the page, selector, property, expected]
const states = [
  ['active room', () => {}, '.room.active', 'backgroundColor', 'rgb(52, 41, 34)'],
  ['active room text', () => {}, '.room.active', 'color', 'rgb(255, 175, 130)'],
  ['active room count', () => {}, '.room.active .number', 'color', 'rgb(229, 166, 130)'],
  ['online badge dot', () => {}, '.conn-badge.online > i', 'backgroundColor', 'rgb(144, 199, 162)'],
  ['online badge text', () => {}, '.conn-badge.online > span', 'color', 'rgb(187, 215, 195)'],
  ['offline dot', () => document.getElementById('network').classList.remove('online'), '#network > i', 'backgroundColor', 'rgb(135, 134, 128)'],
  ['pressed mute', () => document.getElementById('mute').setAttribute('aria-pressed', 'true'), '#mute', 'backgroundColor', 'rgb(103, 63, 50)'],
  ['released deafen', () => {}, '#deafen', 'backgroundColor', 'rgb(73, 54, 43)'],
  ['dot before an on-air status', () => {}, '.member.on small', 'content', '""'],
  ['no dot off air', () => {}, '.member:not(.on) small', 'content', 'none'],
  ['disabled send', () => { document.getElementById('send').disabled = true; }, '#send', 'backgroundColor', 'rgb(57, 54, 52)'],
  ['disabled button cursor', () => { document.getElementById('send').disabled = true; }, '#send', 'cursor', 'default'],
  ['enabled button cursor', () => {}, '#voice-toggle', 'cursor', 'pointer'],
  ['disabled icon button', () => { document.getElementById('settings').disabled = true; }, '#settings', 'opacity', '0.35'],
  ['avatar fallback colours', () => { document.getElementById('self-avatar').removeAttribute('style'); }, '#self-avatar', 'backgroundColor', 'rgb(68, 49, 38)'],
  ['avatar pair from the script', () => {}, '.message .avatar', 'width', '32px'],
];

test('state classes and attributes', async () => {
  const page = await roomPage();
  for (const [what, setup, selector, property, expected] of states) {
    const value = await page.evaluate(([source, sel, prop]) => {
      (0, eval)(`(${source})`)();
      const target = document.querySelector(sel.replace(/::before$/, ''));
      return getComputedStyle(target, prop === 'content' ? '::before' : null)[prop];
    }, [setup.toString(), selector, property]);
    assert.equal(value, expected, what);
  }
});

test('long names end in an ellipsis and long words break instead of widening a column', async () => {
  const page = await roomPage({ width: 830, height: 790 });
  const long = 'Очень-длинное-имя-без-единого-пробела-которое-не-помещается-никуда';
  const result = await page.evaluate((text) => {
    const $ = (id) => document.getElementById(id);
    document.querySelector('#rooms .room .name').textContent = text;
    $('room-name').textContent = text;
    document.querySelector('.member strong').firstChild.textContent = text;
    $('self-name').textContent = text;
    const message = document.querySelector('.message-body');
    message.querySelector('strong').textContent = text;
    message.querySelector('p').textContent = text.repeat(3);
    const cut = (e) => {
      const s = getComputedStyle(e);
      return s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap' && e.scrollWidth > e.clientWidth;
    };
    const fits = (e, container) => e.getBoundingClientRect().right <= container.getBoundingClientRect().right + 0.5;
    return {
      roomName: cut(document.querySelector('#rooms .room .name')) && fits(document.querySelector('#rooms .room .name'), $('rooms')),
      title: cut($('room-name')) && fits($('room-name'), document.querySelector('.topbar')),
      member: cut(document.querySelector('.member strong')) && fits(document.querySelector('.member strong'), document.querySelector('.people')),
      selfName: cut($('self-name')),
      historyOverflow: $('history').scrollWidth - $('history').clientWidth,
      peopleOverflow: document.querySelector('.people').scrollWidth - document.querySelector('.people').clientWidth,
      messageLines: message.querySelector('p').getBoundingClientRect().height / parseFloat(getComputedStyle(message.querySelector('p')).lineHeight),
      pageOverflow: document.documentElement.scrollWidth - window.innerWidth,
    };
  }, long);
  assert.equal(result.roomName, true, 'room name');
  assert.equal(result.title, true, 'room title');
  assert.equal(result.member, true, 'member name');
  assert.equal(result.selfName, true, 'own name');
  assert.equal(result.historyOverflow, 0);
  assert.equal(result.peopleOverflow, 0);
  assert.ok(result.messageLines > 2, `message text wraps (${result.messageLines} lines)`);
  assert.equal(result.pageOverflow, 0);

  // Friend e-mail addresses and choice rows in a dialog break the same way.
  const home = await fresh({ width: 830, height: 790 });
  await scene(home, 'homeState');
  const breaks = await home.evaluate((text) => {
    const email = document.querySelector('#friends .detail small');
    email.textContent = `${text}@gmail.com`;
    const list = document.getElementById('pick-guests');
    list.innerHTML = '<label class="choice"><input type="checkbox" value="x"><span></span></label>';
    list.querySelector('span').append(text, Object.assign(document.createElement('small'), { textContent: `${text}@gmail.com` }));
    document.getElementById('people-dialog').showModal();
    const home = document.getElementById('home');
    const dialog = document.getElementById('people-dialog');
    return {
      homeOverflow: home.scrollWidth - home.clientWidth,
      emailWraps: email.getBoundingClientRect().height > 20,
      dialogOverflow: dialog.scrollWidth - dialog.clientWidth,
      choiceWraps: list.querySelector('span').getBoundingClientRect().height > 40,
    };
  }, long);
  assert.deepEqual(breaks, { homeOverflow: 0, emailWraps: true, dialogOverflow: 0, choiceWraps: true });
});

test('the voice card title grows with the window between 28 and 39 px', async () => {
  for (const [width, size] of [[700, '28px'], [1100, '33px'], [1600, '39px']]) {
    const page = await roomPage({ width, height: 790 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('voice-title')).fontSize), size, `width ${width}`);
  }
});

test('a long history scrolls inside its region; the page never scrolls', async () => {
  const page = await roomPage();
  const before = await page.evaluate(() => ({
    card: document.querySelector('.voice-card').getBoundingClientRect().height,
    composer: document.getElementById('composer').getBoundingClientRect().height,
  }));
  const after = await page.evaluate(async () => {
    const s = await import('/fixtures/scene.js');
    s.history(Array.from({ length: 100 }, (_, i) => ['Мария Иванова', '19:02', `Сообщение номер ${i}`]));
    s.members(Array.from({ length: 40 }, (_, i) => ({ name: `Участник ${i}`, status: 'В канале' })));
    const history = document.getElementById('history');
    const people = document.querySelector('.people');
    window.scrollTo(0, 10000);
    return {
      card: document.querySelector('.voice-card').getBoundingClientRect().height,
      composer: document.getElementById('composer').getBoundingClientRect().height,
      composerVisible: document.getElementById('composer').getBoundingClientRect().bottom <= innerHeight,
      historyScrolls: history.scrollHeight > history.clientHeight && getComputedStyle(history).overflowY === 'auto',
      peopleScrolls: people.scrollHeight > people.clientHeight && getComputedStyle(people).overflowY === 'auto',
      pageScroll: [window.scrollY, document.scrollingElement.scrollHeight - innerHeight],
    };
  });
  assert.deepEqual(after, {
    card: before.card,
    composer: before.composer,
    composerVisible: true,
    historyScrolls: true,
    peopleScrolls: true,
    pageScroll: [0, 0],
  });
});

test('nothing moves: no transitions or animations anywhere', async () => {
  const page = await roomPage();
  const moving = await page.evaluate(() => [...document.querySelectorAll('*')]
    .filter((e) => {
      const s = getComputedStyle(e);
      return s.transitionDuration.split(',').some((d) => parseFloat(d) > 0) || s.animationName !== 'none';
    })
    .map((e) => e.id || e.className));
  assert.deepEqual(moving, []);
  // The desktop shell's engine predates :has() and container queries.
  const sheet = (await fs.readFile(path.join(frontendDir, 'style.css'), 'utf8')).replace(/\/\*[\s\S]*?\*\//g, '');
  assert.deepEqual(sheet.match(/:has\(|@container|@keyframes|transition|animation/g), null);
});

test('keyboard focus shows the ring; the composer shows it on its border instead', async () => {
  const page = await roomPage();
  await page.focus('#voice-toggle');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Shift+Tab');
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
  });
  assert.deepEqual(ring, ['voice-toggle', 'solid', '2px', 'rgb(255, 200, 156)', '3px']);
  await page.focus('#draft');
  const composer = await page.evaluate(() => [
    getComputedStyle(document.getElementById('draft')).outlineStyle,
    getComputedStyle(document.getElementById('composer')).borderTopColor,
  ]);
  assert.deepEqual(composer, ['none', 'rgb(144, 105, 79)']);
});
