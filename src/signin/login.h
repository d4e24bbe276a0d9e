#pragma once
// Browser sign-in: a short-lived callback server on 127.0.0.1, the user's
// browser sent to the website's sign-in page, the one-time code traded for a
// token (the proof-key method with the S256 challenge).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "account/origin.h"
#include "context.h"
#include "error.h"

namespace zemlor {

// Login's failure when the callback server cannot listen on this machine.
inline constexpr const char* kNoListener = "Не удалось открыть локальный адрес для входа";

// Shows a URL to the user; whether that worked is never known.
using Opener = std::function<void(const std::string& url)>;

// Unpadded base64url of the SHA-256 digest of the verifier's text.
std::string challengeFor(const std::string& verifier);

// Runs one sign-in attempt at the site and returns the token. Blocks until a
// valid callback has been exchanged or ctx ends.
Result<std::string> browserLogin(const Context& ctx, const account::Site& site, const Opener& open);

// The callback server's handling of one request given as raw bytes, with
// its limits; for fuzzing. status is 0 when the connection would end without
// an answer; code is the one handed over to the sign-in, if any.
struct CallbackAnswer {
  unsigned status = 0;
  std::string code;
};
CallbackAnswer answerCallback(std::string_view bytes, const std::string& address, const std::string& state);

// The token for the site: the file's invitation redeemed when it holds one
// (the friend a host invited needs no account elsewhere), else the browser
// sign-in.
Result<std::string> signIn(const Context& ctx, const account::Site& site, const Opener& open);

// The time limit of one Login; tests shorten it.
inline std::chrono::steady_clock::duration loginTimeLimit = std::chrono::seconds(300);

}  // namespace zemlor
