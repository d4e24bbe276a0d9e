// The sign-in pages. The stand-in page reads challenge, port and state from
// the URL fragment, asks for an e-mail address and a name, gets a one-time
// code and sends the browser back to the desktop client's loopback callback.
// With an OpenID provider configured, the page instead hands the fragment to
// the server, which sends the browser to the provider.
#pragma once

namespace zemlor::server {

// The browser checks the required e-mail field before it fires the submit event, so
// kRegisterScript sends the value without testing it; the name may stay empty and then goes out as
// "". The script finds its elements by the ids signin, email, name and error, so these must change
// in both strings together. `defer` makes it run after the form is parsed; run earlier, its
// lookups would give null.
inline constexpr const char* kRegisterHtml = R"html(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Вход в Zemlor</title>
<style>
  body { font-family: system-ui, sans-serif; background: #1e1f22; color: #f2f3f5; display: grid; place-items: center; min-height: 100vh; margin: 0; }
  form { background: #2b2d31; padding: 24px; border-radius: 8px; display: grid; gap: 12px; width: 320px; }
  input, button { font: inherit; padding: 8px; border-radius: 4px; border: 1px solid #444; }
  button { background: #f58a1f; color: #111; border: none; cursor: pointer; }
  #error { color: #ff7b7b; min-height: 1.2em; margin: 0; }
</style>
<script src="/register.js" defer></script>
</head>
<body>
<form id="signin">
  <h1>Вход в Zemlor</h1>
  <p>Локальный сервер разработки: вместо аккаунта Google укажите адрес почты.</p>
  <label>Почта <input id="email" type="email" required maxlength="254" autocomplete="email"></label>
  <label>Ник <input id="name" type="text" maxlength="32" placeholder="Можно указать позже" autocomplete="off"></label>
  <button type="submit">Войти</button>
  <p id="error" role="alert"></p>
</form>
</body>
</html>
)html";

inline constexpr const char* kRegisterScript = R"js('use strict';
const form = document.getElementById('signin');
const error = document.getElementById('error');
const params = new URLSearchParams(location.hash.slice(1));
const challenge = params.get('challenge') || '';
const port = Number(params.get('port'));
const state = params.get('state') || '';
if (!challenge || !state || !Number.isInteger(port) || port < 1 || port > 65535) {
  error.textContent = 'Откройте эту страницу из приложения Zemlor.';
  form.querySelector('button').disabled = true;
}
form.addEventListener('submit', async (event) => {
  event.preventDefault();
  error.textContent = '';
  try {
    const answer = await fetch('/api/dev/signin', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        email: document.getElementById('email').value,
        name: document.getElementById('name').value,
        challenge,
        port,
      }),
    });
    const body = await answer.json();
    if (!answer.ok) throw new Error(body.error || 'Не удалось войти');
    const back = new URL(`http://127.0.0.1:${port}/callback`);
    back.searchParams.set('code', body.code);
    back.searchParams.set('state', state);
    location.assign(back.href);
  } catch (failure) {
    error.textContent = failure.message;
  }
});
)js";

inline constexpr const char* kProviderRegisterHtml = R"html(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Вход в Zemlor</title>
<style>
  body { font-family: system-ui, sans-serif; background: #1e1f22; color: #f2f3f5; display: grid; place-items: center; min-height: 100vh; margin: 0; }
  main { background: #2b2d31; padding: 24px; border-radius: 8px; width: 360px; }
  #error { color: #ff7b7b; }
</style>
<script src="/register.js" defer></script>
</head>
<body>
<main>
  <h1>Вход в Zemlor</h1>
  <p id="status">Переходим к провайдеру входа…</p>
  <p id="error" role="alert"></p>
</main>
</body>
</html>
)html";

// The fragment never reaches the server by itself; the page passes it on.
inline constexpr const char* kProviderRegisterScript = R"js('use strict';
const params = new URLSearchParams(location.hash.slice(1));
const challenge = params.get('challenge') || '';
const port = Number(params.get('port'));
const state = params.get('state') || '';
if (!challenge || !state || !Number.isInteger(port) || port < 1 || port > 65535) {
  document.getElementById('status').textContent = '';
  document.getElementById('error').textContent = 'Откройте эту страницу из приложения Zemlor.';
} else {
  location.replace('/oidc/start?' + new URLSearchParams({ challenge, port: String(port), state }));
}
)js";

// kSignInFailureHtml spells this text out, since a raw string can't refer to a constant; change
// both together or the slot is no longer found.
inline constexpr const char* kFailureSlot = "{message}";

// With no script here, the message has to be put in before the page is sent, and it is parsed as
// HTML, so `<` and `&` in it need escaping first. The braces in the style block rule out treating
// the page as a format string. It offers no retry because it holds no challenge, port or state;
// those start with the app.
inline constexpr const char* kSignInFailureHtml = R"html(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Не удалось войти в Zemlor</title>
<style>
  body { font-family: system-ui, sans-serif; background: #1e1f22; color: #f2f3f5; display: grid; place-items: center; min-height: 100vh; margin: 0; }
  main { background: #2b2d31; padding: 24px; border-radius: 8px; width: 360px; }
  #error { color: #ff7b7b; }
</style>
</head>
<body>
<main>
  <h1>Не удалось войти</h1>
  <p id="error" role="alert">{message}</p>
  <p>Вернитесь в приложение Zemlor и начните вход ещё раз.</p>
</main>
</body>
</html>
)html";

}  // namespace zemlor::server
