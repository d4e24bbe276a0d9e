// The per-person volume popover: a slider and a mute box for one other
// member, opened from their row and closed by a click outside or Escape. It
// knows nothing of storage or voice: it reads a person's setting from the
// model and changes it through `actions`.
import { textOf } from '../values.js';
import { $, setText } from './dom.js';

// Keeps the popover this far inside the window.
const MARGIN_PX = 8;

// actions: { change(account id, { volume, muted }) }
export function memberPopover(model, actions) {
  let popoverAccount = null;

  function openMemberPopover(member, x, y) {
    popoverAccount = textOf(member.id);
    const { volume, muted } = model.personalSetting(popoverAccount);
    setText($('member-popover-name'), textOf(member.name));
    $('member-volume').value = String(volume);
    $('member-mute').checked = muted;
    showMemberVolume();
    const popover = $('member-popover');
    popover.hidden = false;
    const { width, height } = popover.getBoundingClientRect();
    popover.style.left = Math.max(0, Math.min(x, innerWidth - width - MARGIN_PX)) + 'px';
    popover.style.top = Math.max(0, Math.min(y, innerHeight - height - MARGIN_PX)) + 'px';
    $('member-volume').focus();
  }

  function closeMemberPopover() {
    popoverAccount = null;
    $('member-popover').hidden = true;
  }

  function showMemberVolume() {
    setText($('member-volume-label'), $('member-volume').value + '%');
  }

  function changeMemberVolume() {
    if (popoverAccount === null) return;
    actions.change(popoverAccount, { volume: Number($('member-volume').value), muted: $('member-mute').checked });
    showMemberVolume();
  }

  // Clicks outside and Escape close the popover.
  function dismissMemberPopover(event) {
    if (popoverAccount === null) return;
    if (event.type === 'keydown' ? event.key === 'Escape' : !$('member-popover').contains(event.target)) closeMemberPopover();
  }

  // Closes when its person is no longer in the room.
  function follow() {
    if (popoverAccount !== null && !model.members.some((m) => m.id === popoverAccount)) closeMemberPopover();
  }

  $('member-volume').addEventListener('input', changeMemberVolume);
  $('member-mute').addEventListener('change', changeMemberVolume);
  document.addEventListener('pointerdown', dismissMemberPopover);
  document.addEventListener('keydown', dismissMemberPopover);

  return { open: openMemberPopover, follow };
}
