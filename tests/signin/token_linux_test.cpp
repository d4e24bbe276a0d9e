// The Secret Service token store against a real GNOME Keyring (started by
// run_with_keyring.sh in a private D-Bus session).

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "signin/token_linux.h"
#include "signin/token_store.h"

namespace zemlor {
namespace {

const std::string kOrigin = "https://zemlor.example";
const std::string kOtherOrigin = "http://127.0.0.1:8443";
const std::string kToken = "tok.Zemlor-вход-0123456789";

// How many items exist for the origin.
int itemsFor(const std::string& origin) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&tokenSchema(), SECRET_SEARCH_ALL, nullptr, &error, "key", kTokenKeyPath,
                                             "origin", origin.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

// Stores a value of the given content type as another program might.
void plant(const std::string& origin, const std::string& bytes, const char* contentType) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), contentType);
  GError* error = nullptr;
  secret_password_store_binary_sync(&tokenSchema(), SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error, "key",
                                    kTokenKeyPath, "origin", origin.c_str(), nullptr);
  secret_value_unref(value);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

class LinuxTokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store.storeToken(kOrigin, ""));
    ASSERT_FALSE(store.storeToken(kOtherOrigin, ""));
  }
  TokenStore& store = platformTokenStore();
};

TEST_F(LinuxTokenStore, LoadingWithoutValueCreatesNothing) {
  EXPECT_EQ(store.loadToken(kOrigin), "");
  EXPECT_EQ(itemsFor(kOrigin), 0);
}

TEST_F(LinuxTokenStore, StoredTokenReadsBackByteForByte) {
  ASSERT_FALSE(store.storeToken(kOrigin, kToken));
  EXPECT_TRUE(store.loadToken(kOrigin) == kToken);
  ASSERT_FALSE(store.storeToken(kOrigin, "second"));
  EXPECT_TRUE(store.loadToken(kOrigin) == "second");
  EXPECT_EQ(itemsFor(kOrigin), 1);
}

TEST_F(LinuxTokenStore, OriginsAreKeptApart) {
  ASSERT_FALSE(store.storeToken(kOrigin, kToken));
  ASSERT_FALSE(store.storeToken(kOtherOrigin, "other"));
  ASSERT_FALSE(store.storeToken(kOtherOrigin, ""));
  EXPECT_EQ(store.loadToken(kOtherOrigin), "");
  EXPECT_TRUE(store.loadToken(kOrigin) == kToken);
}

TEST_F(LinuxTokenStore, DeletingMissingValueSucceeds) {
  EXPECT_FALSE(store.storeToken(kOrigin, ""));
  EXPECT_FALSE(store.storeToken(kOrigin, ""));
}

TEST_F(LinuxTokenStore, ForeignOrEmptyValueReadsAsNone) {
  plant(kOrigin, "a text password", "text/plain");
  EXPECT_EQ(store.loadToken(kOrigin), "");
  plant(kOrigin, "", "application/octet-stream");
  EXPECT_EQ(store.loadToken(kOrigin), "");
  plant(kOrigin, "zemlor-token-1:", "application/octet-stream");  // marked, but nothing after it
  EXPECT_EQ(store.loadToken(kOrigin), "");
  // The next store replaces whatever was there.
  ASSERT_FALSE(store.storeToken(kOrigin, kToken));
  EXPECT_TRUE(store.loadToken(kOrigin) == kToken);
  EXPECT_EQ(itemsFor(kOrigin), 1);
}

}  // namespace
}  // namespace zemlor

namespace zemlor {
namespace {

// Run without any session bus (see CMakeLists.txt): nothing hangs, loading
// reads no token and storing reports the failure.
TEST(NoSecretService, FailuresReadAsNoTokenOrError) {
  TokenStore& store = platformTokenStore();
  EXPECT_EQ(store.loadToken(kOrigin), "");
  const Error error = store.storeToken(kOrigin, kToken);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text().find(kToken), std::string::npos);
  EXPECT_TRUE(store.storeToken(kOrigin, ""));
}

}  // namespace
}  // namespace zemlor
