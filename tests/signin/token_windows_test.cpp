// Tests of the Windows token store against the real registry and DPAPI (run
// under Wine by run_windows_store.sh). GoogleTest is not available for the
// cross compiler, so this is a small self-contained runner; it never prints
// a token.

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "signin/token_windows.h"

using namespace zemlor::windows;

namespace {

const std::string kOrigin = "https://zemlor.example";
const std::string kOtherOrigin = "http://127.0.0.1:8443";
// The last four letters are spelled as UTF-8 bytes so the file's encoding cannot change them. The
// hyphen after \xb4 matters: a hex escape takes in every hex digit that follows, so a digit there
// would become part of it.
const std::string kToken = "tok.Zemlor-\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4-0123456789";

int failures = 0;

// Counts a failure and returns, so the rest of a case still runs; main tells from the counter
// whether the case passed.
void check(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    std::printf("    check failed: %s\n", what);
  }
}
// Prints the condition's source text, not its values, which keeps tokens out of the output.
#define CHECK(cond) check((cond), #cond)

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }  // ASCII origins only

bool keyExists() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSessionsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Deletes the key along with its values. The result is ignored because the key may already be
// missing.
void removeKey() { RegDeleteKeyW(HKEY_CURRENT_USER, kSessionsKey); }

// Writes a raw value of any type, as something other than the store would.
void plant(const std::string& origin, DWORD type, const std::string& data) {
  HKEY key;
  // Opens the key or creates it if missing, so planting also works before any store.
  RegCreateKeyExW(HKEY_CURRENT_USER, kSessionsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  RegSetValueExW(key, wide(origin).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                 static_cast<DWORD>(data.size()));
  RegCloseKey(key);
}

// The raw value and its type; type 0 when missing.
std::pair<DWORD, std::string> raw(const std::string& origin) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSessionsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {0, ""};
  DWORD type = 0, size = 0;
  std::string data;
  // The first query passes no buffer and only fetches type and size; the second fills the resized
  // string.
  if (RegQueryValueExW(key, wide(origin).c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    data.resize(size);
    RegQueryValueExW(key, wide(origin).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  } else {
    type = 0;
  }
  RegCloseKey(key);
  return {type, data};
}

// Cases run in this order against one registry key and values outlive a case, so each case first
// sets or deletes the values it depends on.
const std::vector<std::pair<const char*, std::function<void()>>> kCases = {
    {"loading without the key reads no token and creates nothing",
     [] {
       removeKey();
       CHECK(loadToken(kOrigin).empty());
       CHECK(!keyExists());
     }},
    {"deleting without the key creates the empty key",
     [] {
       removeKey();
       // The result converts to true on failure, so the negation checks for success.
       CHECK(!storeToken(kOrigin, ""));
       CHECK(keyExists());
     }},
    {"deleting a missing value succeeds",
     [] {
       storeToken(kOrigin, "");
       CHECK(!storeToken(kOrigin, ""));
     }},
    {"a stored token reads back byte for byte, sealed in the registry",
     [] {
       CHECK(!storeToken(kOrigin, kToken));
       CHECK(loadToken(kOrigin) == kToken);
       auto [type, data] = raw(kOrigin);
       CHECK(type == REG_BINARY);
       // Searches the raw registry bytes for the plain token, which shows that the value was not
       // stored as it is.
       CHECK(!data.empty() && data.find(kToken) == std::string::npos);
     }},
    {"origins are kept apart",
     [] {
       storeToken(kOrigin, kToken);
       storeToken(kOtherOrigin, "other-token");
       CHECK(loadToken(kOtherOrigin) == "other-token");
       CHECK(!storeToken(kOtherOrigin, ""));
       CHECK(loadToken(kOtherOrigin).empty());
       CHECK(loadToken(kOrigin) == kToken);
     }},
    {"a text value reads as none and the next store replaces it",
     [] {
       // The explicit length keeps the embedded zeros: 4 UTF-16 letters take 8 bytes and the
       // terminator 2, making 10. Without it the string would end after the first "t".
       plant(kOrigin, REG_SZ, std::string("t\0e\0x\0t\0\0\0", 10));
       CHECK(loadToken(kOrigin).empty());
       CHECK(!storeToken(kOrigin, kToken));
       CHECK(raw(kOrigin).first == REG_BINARY);
       CHECK(loadToken(kOrigin) == kToken);
     }},
    {"an empty binary value reads as none",
     [] {
       plant(kOrigin, REG_BINARY, "");
       CHECK(loadToken(kOrigin).empty());
     }},
    {"a truncated or foreign blob reads as none",
     [] {
       storeToken(kOrigin, kToken);
       std::string blob = raw(kOrigin).second;
       // Keeps the genuine start of a sealed blob but drops the rest, unlike the text planted
       // below, which was never sealed.
       plant(kOrigin, REG_BINARY, blob.substr(0, blob.size() / 2));
       CHECK(loadToken(kOrigin).empty());
       plant(kOrigin, REG_BINARY, "not a sealed blob");
       CHECK(loadToken(kOrigin).empty());
     }},
    {"protect refuses empty data and reports failures",
     [] {
       // The flag picks the direction: true seals, false opens what was sealed.
       auto empty = protect("", true);
       CHECK(empty.error && empty.error.text() == "Пустой ключ входа");
       auto bad = protect("not a sealed blob", false);
       CHECK(bad.error && !bad.error.text().empty());
       auto sealed = protect("abc", true);
       CHECK(!sealed.error);
       auto opened = protect(sealed.value, false);
       CHECK(!opened.error && opened.value == "abc");
     }},
};

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const auto& [name, run] : kCases) {
    // The counter runs across all cases, so a case passes only if it leaves the number unchanged:
    // 2 before and 3 after means FAIL.
    const int before = failures;
    run();
    const bool ok = failures == before;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", name);
    (ok ? passed : failed)++;
  }
  removeKey();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
