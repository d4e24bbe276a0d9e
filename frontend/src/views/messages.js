// The current room's messages: how one message and the empty history look,
// and the history view that shows the model's list, updated once a frame.
// It knows nothing of the link: it only reads the model.
import { HistoryView, SCROLL_END } from '../history.js';
import { linkPieces } from '../links.js';
import { TEXT } from '../texts.js';
import { isRecord, textOf } from '../values.js';
import { $, element, iconNode, avatar, setText } from './dom.js';

// Within this distance of the end, the view follows new messages.
const FOLLOW_DISTANCE_PX = 60;

// Within this distance of the top, the view asks for older messages: about
// four one-line messages, so the next page is usually there before the
// reader gets to the top. Watched by an observer rather than on every
// scroll, so following a burst at the end costs nothing here.
const OLDER_DISTANCE_PX = 200;
// Messages of one author this close together read as one turn, under one name.
const GROUP_WITHIN_MS = 5 * 60 * 1000;

// Whether `record` goes on from `previous`: the same author, at most five
// minutes later. A time that cannot be read starts a turn of its own.
export function continues(previous, record) {
  if (previous.author !== record.author || typeof record.author !== 'string') return false;
  const gap = Date.parse(record.time) - Date.parse(previous.time);
  return gap >= 0 && gap <= GROUP_WITHIN_MS;
}

const timeFormat = new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit' });
const dateTimeFormat = new Intl.DateTimeFormat('ru', { dateStyle: 'long', timeStyle: 'medium' });

function formatDate(format, date) {
  return Number.isNaN(date.getTime()) ? '' : format.format(date);
}

// The text as text nodes, with its web addresses as links that the host
// opens in the browser: a click never takes the page itself anywhere.
function messageText(text, openLink) {
  const paragraph = document.createElement('p');
  paragraph.append(...linkPieces(text).map((piece) => {
    if (!piece.href) return piece.text;
    const link = element('a', '', piece.text);
    link.href = piece.href;
    link.rel = 'noreferrer';
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openLink(piece.href);
    });
    return link;
  }));
  return paragraph;
}

function messageNode(m, openLink) {
  const article = element('article', 'message');
  const body = element('div', 'message-body');
  const header = document.createElement('header');
  const time = document.createElement('time');
  const when = new Date(m.time);
  time.textContent = formatDate(timeFormat, when);
  time.dateTime = textOf(m.time);
  time.title = formatDate(dateTimeFormat, when);
  header.append(element('strong', '', textOf(m.name)), time);
  body.append(header, messageText(textOf(m.text), openLink));
  article.append(avatar(m.name), body);
  return article;
}

// hint: the line under the title, whose text follows the room.
function emptyHistory(hint) {
  const empty = element('div', 'empty');
  const badge = iconNode('chat');
  badge.className = 'empty-icon';
  empty.append(badge, element('strong', '', TEXT.noMessages), hint);
  return empty;
}

// What the line above the messages says: an older page on its way, or the
// room's first message reached.
function historyHead(model) {
  if (model.olderAsked) return TEXT.loadingOlder;
  if (!model.historyStart) return '';
  return model.call ? TEXT.callHistoryStart : TEXT.historyStart;
}

// actions: { openLink(web address), readBack() when the reader nears the top }
export class MessagesView {
  constructor(model, actions) {
    this.model = model;
    const message = (record) => messageNode(record, actions.openLink);
    const head = () => historyHead(model);
    const container = $('history');
    // The empty history is built once; its hint says a call's or a channel's.
    this.emptyHint = element('span');
    const empty = () => emptyHistory(this.emptyHint);
    this.list = new HistoryView(container, $('chat-total'),
      { message, empty, shows: isRecord, head, continues }, FOLLOW_DISTANCE_PX);
    // Near the top: the line above the oldest message comes into reach. A
    // refused page is asked again only once the reader comes back to the top.
    const nearTop = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) actions.readBack();
    }, { root: container, rootMargin: `${OLDER_DISTANCE_PX}px 0px 0px 0px` });
    nearTop.observe(this.list.headNode);
  }

  // Shows the model's messages; scroll is SCROLL_END or SCROLL_FOLLOW.
  show(scroll = SCROLL_END) {
    setText(this.emptyHint, this.model.call ? TEXT.startCallTalking : TEXT.startTalking);
    this.list.show(this.model.messages, scroll);
  }
}
