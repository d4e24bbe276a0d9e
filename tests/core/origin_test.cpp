#include <gtest/gtest.h>

#include <optional>

#include "account/origin.h"
#include "test_support.h"

namespace zemlor::account {
namespace {

using zemlor::testing::ScopedEnv;

const char* const kInvalid = "Некорректный адрес сайта Zemlor";

struct OriginCase {
  std::optional<std::string> environment;
  std::string expected;  // the origin, or the error text
};
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << (c.environment ? zemlor::testing::label(*c.environment) : "unset");
}

class WebsiteOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(WebsiteOrigin, ChecksTheOrigin) {
  ScopedEnv env("ZEMLOR_WEB_ORIGIN", GetParam().environment);
  auto origin = Website();
  EXPECT_EQ(origin.error ? origin.error.text() : origin.value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebsiteOrigin,
    ::testing::Values(
        OriginCase{std::nullopt, ZEMLOR_TEST_DEFAULT_ORIGIN}, OriginCase{"", ZEMLOR_TEST_DEFAULT_ORIGIN},
        OriginCase{"///", ZEMLOR_TEST_DEFAULT_ORIGIN},
        OriginCase{"https://zemlor.example///", "https://zemlor.example"},
        OriginCase{"https://zemlor.example:8443", "https://zemlor.example:8443"},
        OriginCase{"HTTPS://Zemlor.Example", "HTTPS://Zemlor.Example"},  // returned as given
        OriginCase{"http://127.0.0.1", "http://127.0.0.1"}, OriginCase{"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        OriginCase{"http://127.9.9.9:1", "http://127.9.9.9:1"}, OriginCase{"http://[::1]", "http://[::1]"},
        OriginCase{"http://[::1]:8080", "http://[::1]:8080"},
        OriginCase{"http://localhost:8080", kInvalid}, OriginCase{"http://10.0.0.1", kInvalid},
        OriginCase{"http://zemlor.example", kInvalid}, OriginCase{"https://zemlor.example/x", kInvalid},
        OriginCase{"https://user@zemlor.example", kInvalid}, OriginCase{"https://@zemlor.example", kInvalid},
        OriginCase{"https://zemlor.example?x=1", kInvalid}, OriginCase{"https://zemlor.example#top", kInvalid},
        OriginCase{"ftp://zemlor.example", kInvalid}, OriginCase{"wss://zemlor.example", kInvalid},
        OriginCase{"https://", kInvalid}, OriginCase{"https:zemlor.example", kInvalid},
        OriginCase{"zemlor.example", kInvalid}, OriginCase{"https://zemlor example", kInvalid}));

TEST(SignInRequired, IsOneSharedErrorWithItsText) {
  EXPECT_EQ(ErrSignInRequired.text(), "Требуется вход через Google");
  Error copy = ErrSignInRequired;
  EXPECT_TRUE(copy.is(ErrSignInRequired));
  EXPECT_FALSE(Error("Требуется вход через Google").is(ErrSignInRequired));
}

}  // namespace
}  // namespace zemlor::account
