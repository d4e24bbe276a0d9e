#include "signin/hand_back.h"

#include "common/base64.h"
#include "common/html.h"
#include "common/secrets.h"

namespace zemlor {
namespace {

// The app's background, text, panel, line, muted and accent colours
// (frontend/src/style.css), so the browser tab looks like the app it hands
// back to.
constexpr std::string_view kStyle =
    "html{color-scheme:dark}body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font:15px/1.45 Inter,\"Segoe UI\",sans-serif;color:#f2efe9;background:#171819}"
    "main{max-width:28rem;margin:1rem;padding:24px 28px;background:#1b1c1d;border:1px solid #323334;border-radius:8px}"
    "h1{margin:0 0 8px;font-size:18px;color:#ff9460}"
    "p{margin:0;color:#a19f9c}";

}  // namespace

std::string handBackPage(std::string_view heading, std::string_view text) {
  return std::string("<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<title>Zemlor</title><style>") +
         std::string(kStyle) + "</style></head><body><main><h1>" + escapeHtml(heading) + "</h1><p>" + escapeHtml(text) +
         "</p></main></body></html>";
}

// The style is allowed by its digest rather than by 'unsafe-inline', so
// that nothing but this one style block ever applies.
const std::string& handBackPolicy() {
  static const std::string policy = "default-src 'none'; style-src 'sha256-" + base64(sha256(kStyle)) +
                                    "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

}  // namespace zemlor
