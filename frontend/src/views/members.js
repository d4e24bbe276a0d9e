// The people in the room: one row each, the user first, then by name, with
// how their voice link stands and who is speaking now. It knows nothing of
// the link or of the voice engine: how each voice link stands comes from the
// model, a voice's loudness now from `actions.levelOf`, and a row's volume
// button asks `actions.openVolume`.
import { KeyedList } from '../lists.js';
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';
import { $, element, iconNode, setIcon, setText, avatar, rowKey } from './dom.js';

const collator = new Intl.Collator('ru');

// actions: { openVolume(member, x, y), levelOf(voice id) -> 0 to 1 of full scale }
export function membersView(model, actions) {
  const list = new KeyedList($('members'));
  let speakers = new Set(); // voice ids speaking now
  let memberRows = []; // [member record, row] as shown

  function memberStatus(member) {
    if (!member.voice) return model.call ? TEXT.inCall : TEXT.inChannel;
    // No link at all is the own voice, or one the engine has yet to reach.
    const state = model.voice.links.get(member.voice);
    if (state === 'failed') return TEXT.linkFailed;
    if (state === 'disconnected') return TEXT.linkBroken;
    if (state !== undefined && state !== 'connected') return TEXT.linking;
    return member.muted ? TEXT.micOffShort : TEXT.onAir;
  }

  function memberRow({ member, own, status }) {
    const onAir = Boolean(member.voice);
    const row = element('div', onAir ? 'member on' : 'member');
    const detail = element('div', 'detail');
    const name = element('strong', '', textOf(member.name));
    if (own) name.append(element('span', 'me', TEXT.you));
    detail.append(name, element('small', '', status));
    row.append(avatar(member.name), detail);
    if (!own) addVolumeMenu(row, member);
    if (onAir) row.append(...iconNode(member.muted ? 'micOff' : 'mic').childNodes);
    return row;
  }

  // Someone else's row opens the per-person volume by right click or by the
  // small button that shows on hover.
  function addVolumeMenu(row, member) {
    const menu = element('button', 'icon-btn member-menu');
    menu.type = 'button';
    menu.title = TEXT.memberVolume;
    menu.setAttribute('aria-label', TEXT.memberVolume);
    setIcon(menu, 'speaker');
    menu.addEventListener('click', (event) => {
      event.stopPropagation();
      const { left, bottom } = menu.getBoundingClientRect();
      actions.openVolume(member, left, bottom);
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      actions.openVolume(member, event.clientX, event.clientY);
    });
    row.append(menu);
  }

  function render() {
    setText($('people-count'), String(model.members.length));
    const isOwn = (m) => m.id === model.me;
    // Array sort is stable, so equal names keep the server's order.
    const ordered = [...model.members].sort((a, b) => (isOwn(b) - isOwn(a)) || collator.compare(textOf(a.name), textOf(b.name)));
    const rows = ordered.map((member) => ({ member, own: isOwn(member), status: memberStatus(member) }));
    const nodes = list.update(rows, (row) => rowKey(row.member, row.own, row.status), memberRow);
    memberRows = rows.map((row, i) => [row.member, nodes[i]]);
    markSpeakers();
  }

  // The levels the speaking watch samples: members on air and not muted.
  function speechLevels() {
    const { own, live, links } = model.voice;
    const levels = new Map();
    for (const member of model.members) {
      if (!member.voice || member.muted) continue;
      const heard = member.voice === own ? live : links.has(member.voice);
      if (heard) levels.set(member.voice, actions.levelOf(member.voice));
    }
    return levels;
  }

  function showSpeakers(now) {
    speakers = now;
    markSpeakers();
  }

  // Only the class of rows whose state changed is touched; a muted member
  // never shows as speaking, even within the hold.
  function markSpeakers() {
    for (const [member, row] of memberRows) {
      const silenced = member.muted || (member.voice === model.voice.own && !model.voice.live);
      row.classList.toggle('speaking', speakers.has(member.voice) && !silenced);
    }
  }

  return { render, speechLevels, showSpeakers };
}
