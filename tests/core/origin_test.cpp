/*
 * Checks which website origin the client settles on, by running table rows through Website and
 * CurrentSite and comparing the origin, or the whole error text, with the row's expectation. The
 * first table varies the environment variable alone. The second adds a connection file and also
 * compares the pinned roots and the invitation. Both tests set the process environment through
 * scoped guards and use a fresh temporary folder, so the settings of whoever runs them do not
 * decide the result. A last test covers the identity of the shared sign-in error.
 */
#include <gtest/gtest.h>

#include <optional>

#include "account/origin.h"
#include "test_support.h"

namespace zemlor::account {
namespace {

using zemlor::testing::ScopedEnv;
using zemlor::testing::TempDir;

// The tests compare these texts in full, so a change of wording in the checked code has to be made
// here too.
const char* const kInvalid = "Некорректный адрес сайта Zemlor";
const char* const kCannotOpen = "Не удалось открыть файл подключения";
const char* const kDamaged = "Повреждён файл подключения";

const char* const kSplit =
    "В файле подключения сайт и сервер чата на разных адресах. Попросите у хозяина сервера новый файл приглашения.";
// Without any connection file: the local server the client chats with.
const char* const kLocalServer = "http://127.0.0.1:47931";

// An unset variable and one set to an empty string are separate inputs, which is why environment
// is optional rather than a plain string. The table expects the same answer for both.
struct OriginCase {
  std::optional<std::string> environment;
  std::string expected;  // the origin, or the error text
};
// GoogleTest finds this by its name and signature when it prints a parameter. An unset variable
// prints as "unset", while an empty one prints as "empty" through label, so the two rows stay
// distinguishable.
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << (c.environment ? zemlor::testing::label(*c.environment) : "unset");
}

class WebsiteOrigin : public ::testing::TestWithParam<OriginCase> {};

// The folder is declared before the guards, so on leaving the test the variables are put back
// first and the folder they point to is removed after that.
TEST_P(WebsiteOrigin, ChecksTheOrigin) {
  TempDir home;  // no connection file in the user's config folder either
  ScopedEnv config("ZEMLOR_CONFIG", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  ScopedEnv env("ZEMLOR_WEB_ORIGIN", GetParam().environment);
  auto origin = Website();
  // One string stands for either outcome: a row that expects an error fails if an origin comes
  // back, and the other way round.
  EXPECT_EQ(origin.error ? origin.error.text() : origin.value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebsiteOrigin,
    ::testing::Values(
        OriginCase{std::nullopt, kLocalServer}, OriginCase{"", kLocalServer}, OriginCase{"///", kLocalServer},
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

// Rows may stop after expected: the members left out become empty strings, so such a row also
// asserts that no roots are pinned and no invitation is reported.
struct FileCase {
  const char* what;
  std::optional<std::string> environment;  // ZEMLOR_WEB_ORIGIN
  std::optional<std::string> file;         // the connection file; none: ZEMLOR_CONFIG names a missing one
  std::string expected;                    // the origin, or the error text
  std::string pinned;                      // the roots the website's calls trust; empty: the system's
  std::string invitation;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

class WebsiteFromTheConnectionFile : public ::testing::TestWithParam<FileCase> {};

// Website must agree with CurrentSite on each row, in the origin as well as in the error text. The
// roots and the invitation are compared on failing rows too, where both have to be empty.
TEST_P(WebsiteFromTheConnectionFile, ComesAfterTheVariableWithTheSameChecks) {
  const FileCase& c = GetParam();
  TempDir dir;
  // The missing file is named inside the new, empty folder, so it cannot exist by chance.
  auto path = c.file ? dir.write("zemlor-client.json", *c.file) : dir.path() / "missing.json";
  ScopedEnv config("ZEMLOR_CONFIG", path.string());
  ScopedEnv env("ZEMLOR_WEB_ORIGIN", c.environment);
  auto site = CurrentSite();
  EXPECT_EQ(site.error ? site.error.text() : site.value.origin, c.expected);
  EXPECT_EQ(site.value.pinnedRoots, c.pinned);
  EXPECT_EQ(site.value.invitation, c.invitation);
  auto origin = Website();
  EXPECT_EQ(origin.error ? origin.error.text() : origin.value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebsiteFromTheConnectionFile,
    ::testing::Values(
        FileCase{"the file's website", std::nullopt, R"({"url":"wss://chat.example.org/ws","website":"https://chat.example.org//"})",
                 "https://chat.example.org"},
        FileCase{"the variable first", "https://other.example", R"({"website":"https://chat.example.org"})",
                 "https://other.example"},
        FileCase{"the chat server's own", std::nullopt, R"({"url":"wss://Chat.Example.org:8443/ws"})",
                 "https://chat.example.org:8443"},
        FileCase{"plain ws on loopback", std::nullopt, R"({"url":"ws://127.0.0.1:47931/ws"})", kLocalServer},
        FileCase{"slashes only", std::nullopt, R"({"url":"wss://[::1]:8443/ws","website":"//"})", "https://[::1]:8443"},
        FileCase{"no chat URL either", std::nullopt, "{}", kInvalid},
        FileCase{"plain ws off loopback", std::nullopt, R"({"url":"ws://chat.example.org/ws"})", kInvalid},
        FileCase{"plain http off loopback", std::nullopt, R"({"website":"http://10.0.0.1"})", kInvalid},
        FileCase{"a path", std::nullopt, R"({"website":"https://chat.example.org/x"})", kInvalid},
        FileCase{"not text", std::nullopt, R"({"website":5})", kDamaged},
        FileCase{"named file missing", std::nullopt, std::nullopt, kCannotOpen},
        FileCase{"named file missing, variable set", "https://other.example", std::nullopt, "https://other.example"},
        FileCase{"the invitation", std::nullopt, R"({"url":"wss://chat.example.org/ws","invitation":"i-1"})",
                 "https://chat.example.org", "", "i-1"},
        // The website and the chat server are one server with one certificate.
        FileCase{"same host and port", std::nullopt,
                 R"({"url":"wss://127.0.0.1:8443/ws","certificate":"PEM","website":"https://127.0.0.1:8443"})",
                 "https://127.0.0.1:8443", "PEM"},
        FileCase{"default ports, host in any case", std::nullopt,
                 R"({"url":"wss://Chat.Example.org/ws","certificate":"PEM","website":"https://chat.example.org:443"})",
                 "https://chat.example.org:443", "PEM"},
        FileCase{"no website member", std::nullopt, R"({"url":"wss://[::1]:8443/ws","certificate":"PEM"})",
                 "https://[::1]:8443", "PEM"},
        FileCase{"no certificate", std::nullopt, R"({"url":"wss://127.0.0.1:8443/ws","website":"https://127.0.0.1:8443"})",
                 "https://127.0.0.1:8443"},
        FileCase{"another port", std::nullopt,
                 R"({"url":"wss://127.0.0.1:8443/ws","certificate":"PEM","website":"https://127.0.0.1:9443"})", kSplit},
        FileCase{"another host", std::nullopt,
                 R"({"url":"wss://chat.example.org/ws","certificate":"PEM","website":"https://www.example.org"})", kSplit},
        FileCase{"a website and no chat URL", std::nullopt, R"({"website":"https://chat.example.org"})", kSplit},
        // The user's own variable decides; the file's certificates cover it only on the chat server.
        FileCase{"variable on the chat server", "https://127.0.0.1:8443",
                 R"({"url":"wss://127.0.0.1:8443/ws","certificate":"PEM","website":"https://chat.example.org"})",
                 "https://127.0.0.1:8443", "PEM"},
        FileCase{"variable elsewhere", "https://other.example",
                 R"({"url":"wss://127.0.0.1:8443/ws","certificate":"PEM"})", "https://other.example"}));

// Errors are matched by identity, not by wording: a copy still is the shared error, but a new
// Error built from the same text is not. Callers therefore have to pass on the shared one or a
// copy of it.
TEST(SignInRequired, IsOneSharedErrorWithItsText) {
  EXPECT_EQ(ErrSignInRequired.text(), "Требуется вход через Google");
  Error copy = ErrSignInRequired;
  EXPECT_TRUE(copy.is(ErrSignInRequired));
  EXPECT_FALSE(Error("Требуется вход через Google").is(ErrSignInRequired));
}

}  // namespace
}  // namespace zemlor::account
