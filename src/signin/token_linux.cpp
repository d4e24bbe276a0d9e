// The token store on Linux: the Secret Service (GNOME Keyring, KWallet)
// through libsecret. One binary secret per website origin, found by the key
// path and the origin; the secret service keeps it protected for the user.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "signin/token_linux.h"
#include "signin/token_store.h"

namespace zemlor {

const SecretSchema& tokenSchema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.zemlor.Session";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

namespace {

constexpr const char* kContentType = "application/octet-stream";
// Opens every value we write. The keyring does not keep content types, so
// this is how a value written by anything else (or a damaged one) is told
// apart: without it the value reads as no token.
constexpr std::string_view kMarker = "zemlor-token-1:";
// A session bus without a secret service can leave a call waiting; no call
// may hold up sign-in or startup for longer than this.
constexpr auto kCallLimit = std::chrono::seconds(10);

// A cancellable that fires by itself once kCallLimit has passed.
class BoundedCall {
 public:
  BoundedCall() : cancellable_(g_cancellable_new()) {
    try {
      watcher_ = std::thread([this] {
        std::unique_lock lock(mu_);
        if (!finished_.wait_for(lock, kCallLimit, [&] { return done_; })) g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      // No thread to watch the limit: the call fails at once rather than run unbounded.
      g_cancellable_cancel(cancellable_);
    }
  }
  ~BoundedCall() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    finished_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watcher_;
};

// Takes the error's text and frees it.
Error takeError(GError* error) {
  Error result(error->message);
  g_error_free(error);
  return result;
}

class SecretServiceStore final : public TokenStore {
 public:
  std::string loadToken(const std::string& origin) override {
    BoundedCall call;
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&tokenSchema(), call.cancellable(), &error, "key", kTokenKeyPath,
                                                            "origin", origin.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return {};
    }
    if (!value) return {};  // no such value
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    const std::string_view bytes(data, length);
    std::string token;
    if (bytes.starts_with(kMarker)) token = bytes.substr(kMarker.size());
    secret_value_unref(value);
    return token;
  }

  Error storeToken(const std::string& origin, const std::string& token) override {
    BoundedCall call;
    GError* error = nullptr;
    if (token.empty()) {
      // Nothing to delete is not a failure.
      secret_password_clear_sync(&tokenSchema(), call.cancellable(), &error, "key", kTokenKeyPath, "origin", origin.c_str(),
                                 nullptr);
      return error ? takeError(error) : Error();
    }
    std::string framed;
    framed.reserve(kMarker.size() + token.size());
    framed.append(kMarker).append(token);
    SecretValue* value = secret_value_new(framed.data(), static_cast<gssize>(framed.size()), kContentType);
    const std::string label = "Zemlor " + origin;
    secret_password_store_binary_sync(&tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      call.cancellable(), &error, "key", kTokenKeyPath, "origin", origin.c_str(),
                                      nullptr);
    secret_value_unref(value);
    return error ? takeError(error) : Error();
  }
};

}  // namespace

TokenStore& platformTokenStore() {
  static SecretServiceStore store;
  return store;
}

}  // namespace zemlor
