// The settings dialog: name, devices, volume, noise suppression, the ring
// sound, push to talk with its key, and closing to the tray where the
// desktop has one. It knows nothing of the link or of storage: the checked
// preferences go to `actions.save`. It reads the model for the account, for
// what the desktop around the window offers, and for whether the user is on
// air (a running capture already has the devices' names).
import { safely } from '../guard.js';
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';
import { validName, DEFAULT_PTT_KEY } from '../storage.js';
import { $, setText, closesByItsButton, problemLine } from './dom.js';
import { showsProblems } from './notice.js';

// What the settings say of a push-to-talk key that does not work everywhere.
const KEY_NOTES = new Map([
  ['taken', TEXT.keyTaken],
  ['windowOnly', TEXT.keyWindowOnly],
]);

// actions: { save(preferences) -> promise }
export function settingsView(model, actions) {
  let chosenPttKey = DEFAULT_PTT_KEY;

  function showVolume() {
    $('vol-label').textContent = $('volume').value + '%';
  }

  async function openSettings() {
    $('name-input').value = textOf(model.prefs.name);
    // Before the server has named the account there is no name to keep.
    $('name-input').required = textOf(model.prefs.name) !== '';
    $('volume').value = String(model.prefs.volume);
    showVolume();
    $('noise').checked = Boolean(model.prefs.noise);
    $('ring-sound').checked = Boolean(model.prefs.ringSound);
    $('message-notices').checked = Boolean(model.prefs.messageNotices);
    $('close-to-tray').checked = model.prefs.closeToTray === true;
    showDesktop();
    $('ptt').checked = Boolean(model.prefs.ptt);
    chosenPttKey = model.prefs.pttKey;
    showPttKey();
    $('prefs').showModal();
    await populateDevices(false);
  }

  function fillDevices(id, kind, keep, unnamed, devices) {
    const select = $(id);
    const options = [new Option(TEXT.systemDevice, '')];
    const listed = devices.filter((d) => d.kind === kind && d.deviceId && d.deviceId !== 'default');
    listed.forEach((device, index) => options.push(new Option(device.label || unnamed + (index + 1), device.deviceId)));
    select.replaceChildren(...options);
    select.value = options.some((o) => o.value === keep) ? keep : '';
  }

  async function populateDevices(request) {
    const media = navigator.mediaDevices;
    let temporary = null;
    try {
      if (request && !model.voice.onAir) {
        if (typeof media?.getUserMedia !== 'function') throw new Error(TEXT.noCapture);
        temporary = await media.getUserMedia({ audio: true, video: false });
      }
      const devices = typeof media?.enumerateDevices === 'function' ? await media.enumerateDevices() : [];
      fillDevices('input-device', 'audioinput', request ? $('input-device').value : model.prefs.input, TEXT.microphoneNumber, devices);
      fillDevices('output-device', 'audiooutput', request ? $('output-device').value : model.prefs.output, TEXT.speakersNumber, devices);
      $('output-device').disabled = typeof HTMLMediaElement.prototype.setSinkId !== 'function';
    } finally {
      temporary?.getTracks().forEach((track) => track.stop());
    }
  }

  async function saveSettings() {
    const next = {
      name: $('name-input').value.trim(),
      input: $('input-device').value,
      output: $('output-device').value,
      volume: Number($('volume').value),
      noise: $('noise').checked,
      ptt: $('ptt').checked,
      pttKey: chosenPttKey,
      ringSound: $('ring-sound').checked,
      messageNotices: $('message-notices').checked,
      closeToTray: $('close-to-tray').checked,
    };
    const stillUnnamed = next.name === '' && textOf(model.prefs.name) === '';
    if (!stillUnnamed && !validName(next.name)) throw new Error(TEXT.badName);
    await actions.save(next);
    // A key another program holds is told here, with the dialog still open
    // to choose another (the preferences are saved all the same).
    if (model.desktop.talkKey !== 'taken') $('prefs').close();
  }

  // What the desktop around the window offers, as the host last said.
  function showDesktop() {
    $('close-to-tray-row').hidden = !model.desktop.tray;
    const note = KEY_NOTES.get(model.desktop.talkKey) ?? '';
    setText($('ptt-note'), note);
    $('ptt-note').hidden = note === '';
  }

  // A key's name as the user knows it.
  function keyLabel(code) {
    if (code === DEFAULT_PTT_KEY) return TEXT.backquoteKey;
    const plain = /^(?:Key|Digit)(.)$/.exec(code);
    return plain ? plain[1] : code;
  }

  function showPttKey() {
    setText($('ptt-key'), model.choosingTalkKey ? TEXT.pressKey : keyLabel(chosenPttKey));
  }

  function choosePttKey() {
    model.setChoosingTalkKey(true);
    showPttKey();
  }

  // The next key pressed on the key button becomes the push-to-talk key;
  // Escape keeps the old one.
  function takePttKey(event) {
    if (!model.choosingTalkKey) return;
    event.preventDefault();
    event.stopPropagation();
    model.setChoosingTalkKey(false);
    if (event.key !== 'Escape' && event.code) chosenPttKey = event.code;
    showPttKey();
  }

  function stopChoosingKey() {
    if (!model.choosingTalkKey) return;
    model.setChoosingTalkKey(false);
    showPttKey();
  }

  // The account signed in, by its address; none while signed out.
  function showAccount() {
    setText($('account-email'), model.email);
  }

  function close() {
    if ($('prefs').open) $('prefs').close();
  }

  $('settings').addEventListener('click', safely(openSettings));
  $('devices').addEventListener('click', safely(() => populateDevices(true)));
  $('volume').addEventListener('input', showVolume);
  $('prefs-form').addEventListener('submit', safely(saveSettings));
  $('ptt-key').addEventListener('click', choosePttKey);
  $('ptt-key').addEventListener('keydown', takePttKey);
  $('ptt-key').addEventListener('blur', stopChoosingKey);
  $('prefs').addEventListener('close', stopChoosingKey);
  closesByItsButton($('prefs'));
  showsProblems($('prefs'), problemLine($('prefs')));

  return { showDesktop, showAccount, close };
}
