#include "signin/token_windows.h"

#include <windows.h>
#include <wincrypt.h>

#include "signin/token_store.h"

namespace zemlor::windows {

namespace {

const Error ErrEmptyKey("Пустой ключ входа");

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
  return text;
}

std::string narrow(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own text for an error code.
Error systemError(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? narrow(buffer, static_cast<int>(length)) : "Windows error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return Error(text);
}

// An open registry key, closed on every path.
class Key {
 public:
  ~Key() {
    if (handle_) RegCloseKey(handle_);
  }
  HKEY* out() { return &handle_; }
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

// Reads the whole value, however long; none when missing, unreadable or not
// REG_BINARY.
bool readBinary(HKEY key, const std::wstring& name, std::string& data) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    if (type != REG_BINARY) return false;
    data.resize(size);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_SUCCESS && type == REG_BINARY) {
      data.resize(size);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> protect(const std::string& data, bool seal) {
  if (data.empty()) return {"", ErrEmptyKey};
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{0, nullptr};
  const BOOL ok = seal ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                       : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return {"", systemError(GetLastError())};
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return {std::move(copy), {}};
}

std::string loadToken(const std::string& origin) {
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSessionsKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return {};
  std::string sealed;
  if (!readBinary(key.get(), wide(origin), sealed)) return {};
  Result<std::string> token = protect(sealed, false);
  return token.error ? std::string() : token.value;
}

Error storeToken(const std::string& origin, const std::string& token) {
  Key key;
  const LSTATUS opened = RegCreateKeyExW(HKEY_CURRENT_USER, kSessionsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (opened != ERROR_SUCCESS) return systemError(static_cast<DWORD>(opened));
  const std::wstring name = wide(origin);
  if (token.empty()) {
    const LSTATUS deleted = RegDeleteValueW(key.get(), name.c_str());
    if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return {};
    return systemError(static_cast<DWORD>(deleted));
  }
  Result<std::string> sealed = protect(token, true);
  if (sealed.error) return sealed.error;
  const LSTATUS written =
      RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(sealed.value.data()),
                     static_cast<DWORD>(sealed.value.size()));
  return written == ERROR_SUCCESS ? Error() : systemError(static_cast<DWORD>(written));
}

}  // namespace zemlor::windows

namespace zemlor {

namespace {
class RegistryStore final : public TokenStore {
 public:
  std::string loadToken(const std::string& origin) override { return windows::loadToken(origin); }
  Error storeToken(const std::string& origin, const std::string& token) override {
    return windows::storeToken(origin, token);
  }
};
}  // namespace

TokenStore& platformTokenStore() {
  static RegistryStore store;
  return store;
}

}  // namespace zemlor
