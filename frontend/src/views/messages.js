// The current room's messages: how one message and the empty history look,
// and the history view that shows the model's list, updated once a frame.
// A message the user may change offers to edit or delete it while pointed at
// or focused. It knows nothing of the link: it only reads the model, and
// asks `actions` for the rest.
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

// "изменено" after the text, with the time of the edit while pointed at.
function editedMark(edited) {
  const mark = element('small', 'edited', TEXT.edited);
  mark.title = formatDate(dateTimeFormat, new Date(edited));
  return mark;
}

// The buttons for what the user may do to the message; null for none.
function messageActions(m, model, actions) {
  const buttons = [];
  const button = (text, act) => {
    const node = element('button', 'text-btn', text);
    node.type = 'button';
    node.addEventListener('click', () => act(m.id));
    buttons.push(node);
  };
  if (model.mayEdit(m)) button(TEXT.editMessage, actions.edit);
  if (model.mayDelete(m)) button(TEXT.deleteMessage, actions.remove);
  if (buttons.length === 0) return null;
  const group = element('div', 'message-actions');
  group.append(...buttons);
  return group;
}

function messageNode(m, model, actions) {
  const article = element('article', 'message');
  const body = element('div', 'message-body');
  const header = document.createElement('header');
  const time = document.createElement('time');
  const when = new Date(m.time);
  time.textContent = formatDate(timeFormat, when);
  time.dateTime = textOf(m.time);
  time.title = formatDate(dateTimeFormat, when);
  header.append(element('strong', '', textOf(m.name)), time);
  const text = messageText(textOf(m.text), actions.openLink);
  if (typeof m.edited === 'string') text.append(' ', editedMark(m.edited));
  body.append(header, text);
  article.append(avatar(m.name), body);
  const changes = messageActions(m, model, actions);
  if (changes) article.append(changes);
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

// actions: { openLink(web address), readBack() when the reader nears the top,
// edit(message id), remove(message id) }
export class MessagesView {
  constructor(model, actions) {
    this.model = model;
    const message = (record) => messageNode(record, model, actions);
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
