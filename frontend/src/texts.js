// Every text the page shows, by name, so a wording is changed in one place
// and the code reads by meaning. It knows nothing of where or when a text is
// shown; texts that take a value are functions of it.

export const TEXT = Object.freeze({
  // The window's title, with the count of unread messages when there are any.
  windowTitle: (unread) => (unread > 0 ? `(${unread}) Zemlor` : 'Zemlor'),
  // A message notification's title: the author, and where it was written.
  messageNotice: (author, where) => (where ? `${author} · ${where}` : author),
  // The link and the sign-in.
  connecting: 'Подключение',
  online: 'В сети',
  offline: 'Не в сети',
  noLink: 'Нет связи',
  reconnecting: 'Нет связи с сервером — переподключаемся…',
  noConnection: 'Нет соединения с сервером',
  // The bridge's sign-in-required error carries this text; the page recognises
  // the error by it, so it must stay word for word what the host sends.
  signInRequired: 'Требуется вход через Google',
  // The bridge's error for a person whose access the server's owner revoked;
  // known by this text, so it too must stay word for word the host's.
  accessWithdrawn: 'Доступ к этому серверу отозван. Попросите у хозяина сервера новое приглашение.',
  // The sign-in texts follow what the connection file names: an invitation
  // signs in without a browser; a provider is named by its own name; a file
  // that names neither is the local server's, whose stand-in form opens in
  // the browser and is nobody's provider.
  signInToContinue: (server) => {
    if (server.invitation) return 'Войдите по приглашению, чтобы продолжить.';
    return server.provider ? `Войдите через ${server.provider}, чтобы продолжить.` : 'Войдите, чтобы продолжить.';
  },
  confirmAccount: (server) => (server.invitation ? '' : 'Подтвердите аккаунт в браузере.'),
  confirmInBrowser: 'Подтвердите вход в открывшемся браузере.',
  signingInByInvitation: 'Входим по приглашению…',
  loginWith: (server) => (server.provider ? 'Войти через ' + server.provider : 'Войти через браузер'),
  loginInvitation: 'Войти по приглашению',
  server: 'Сервер: ',
  openDesktop: 'Откройте Zemlor в настольном приложении',

  // Rooms and the history.
  friends: 'Друзья',
  noRooms: 'Пока нет каналов',
  callKind: 'Звонок',
  channelKind: 'Голосовой канал',
  writeTo: (title) => 'Написать в «' + title + '»…',
  // A call's title is people's names, which a preposition would have to
  // decline; the call's chat is named instead, as its heading names it.
  writeToCall: 'Написать в чат звонка…',
  noMessages: 'Пока нет сообщений',
  startTalking: 'Начните разговор в этом канале.',
  startCallTalking: 'Начните разговор.',
  channelChat: 'Чат канала',
  callChat: 'Чат звонка',
  loadingOlder: 'Загрузка…',
  historyStart: 'Это начало канала',
  callHistoryStart: 'Это начало чата звонка',
  // Changing a message already sent.
  edited: 'изменено',
  editMessage: 'Изменить',
  deleteMessage: 'Удалить',

  // Members and voice.
  inChannel: 'В канале',
  // The people in a channel, beside its name in the channel list.
  peopleInChannel: (count) => (count > 0 ? `${count} в канале` : 'В канале никого'),
  inCall: 'В звонке',
  linkFailed: 'Сбой связи',
  linkBroken: 'Связь прервана',
  linking: 'Соединение…',
  micOffShort: 'Микрофон выкл.',
  onAir: 'В эфире',
  you: 'вы',
  memberVolume: 'Громкость участника',
  offAir: 'Вне эфира',
  calling: 'Вызываем…',
  micOff: 'Микрофон выключен',
  youOnAir: 'Вы в эфире',
  goOnAir: 'Войти в эфир',
  endCall: 'Завершить звонок',
  goingOnAir: 'Подключение…',
  leaveAir: 'Выйти из эфира',
  turnOn: (noun) => 'Включить ' + noun,
  turnOff: (noun) => 'Выключить ' + noun,
  microphone: 'микрофон',
  sound: 'звук',
  callEnded: 'Звонок завершён',
  micLost: 'Микрофон отключён. Выберите устройство и войдите в эфир снова',
  stayLostLongDrop: 'Связи с сервером не было больше минуты — вы вне эфира',
  stayLostChannelGone: 'Канал больше недоступен — вы вне эфира',
  voiceSetupFailed: 'Не удалось настроить голосовую связь',

  // Friends and calls.
  accept: 'Принять',
  decline: 'Отклонить',
  call: 'Позвонить',
  incomingCall: 'Входящий звонок · ',
  incomingCallTitle: 'Входящий звонок',
  // How long a call has lasted: "4:05", or "1:02:03" past an hour.
  callDuration: (ms) => {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    const two = (n) => String(n).padStart(2, '0');
    const [h, m, s] = [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60];
    return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
  },
  // Friends are found by the address they sign in with: a Gmail one only
  // where the server names Google as its provider.
  byMail: (server) => (server.provider === 'Google' ? 'по Gmail' : 'по e-mail'),
  friendMail: (server) => (server.provider === 'Google' ? 'Gmail друга' : 'E-mail друга'),
  friendMailExample: (server) => (server.provider === 'Google' ? 'friend@gmail.com' : 'friend@example.com'),
  addFriendBy: (server) => 'Добавить ' + TEXT.byMail(server),
  noFriends: (server) => `Добавьте друга ${TEXT.byMail(server)}, чтобы позвонить или пригласить в канал.`,

  // Dialogs and settings.
  roomNameRequired: 'Введите название канала',
  inviteLater: 'Друзей можно пригласить позже.',
  inviteToChannel: 'Пригласить в канал',
  whomToCall: 'Кому позвонить?',
  invite: 'Пригласить',
  nobodyToInvite: 'Нет друзей, которых можно пригласить.',
  nobodyOnline: 'Пока нет друзей в сети.',
  pickSomeone: 'Выберите хотя бы одного друга',
  callLimit: 'Можно позвать до семи друзей',
  badName: 'Введите имя без управляющих символов',
  systemDevice: 'Системное устройство',
  microphoneNumber: 'Микрофон ',
  speakersNumber: 'Динамики ',
  pressKey: 'Нажмите клавишу…',
  // "Backquote", the default push-to-talk key, is Ё on Russian layouts.
  backquoteKey: 'Ё',
  // How the push-to-talk key works outside the window, when not everywhere.
  keyTaken: 'Клавиша занята другой программой — выберите другую',
  keyWindowOnly: 'Кнопка рации работает, только пока окно активно',

  // The voice engine's problems.
  noCapture: 'Система не предоставила доступ к микрофону',
  playbackBlocked: 'Система заблокировала воспроизведение звука',
  outputFailed: 'Не удалось выбрать устройство вывода',
  outputUnavailable: 'Устройство вывода звука недоступно. Выберите другое в настройках',
  pressSoundTwice: 'Нажмите кнопку звука дважды, чтобы включить воспроизведение',
  negotiationFailed: 'Не удалось согласовать голосовое соединение',
});

// What the user is told for each way the platform refuses the microphone.
export const MIC_TEXTS = new Map([
  ['NotAllowedError', 'Разрешите доступ к микрофону в настройках приватности системы'],
  ['NotFoundError', 'Микрофон не найден. Проверьте подключение устройства'],
  ['OverconstrainedError', 'Выбранный микрофон недоступен. Выберите другой в настройках'],
]);
