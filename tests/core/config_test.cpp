/*
 * Checks how a connection file is found, decoded and imported, by running readConfig and
 * importConfig on real files in temporary folders. The base fixture moves the process into a
 * folder of its own and sets the variables that steer the search, so a test sees the files it
 * wrote and no others. Reading tests compare one string, either the URL or the error text; import
 * tests also look at the bytes, mode bits and links left on disk. Two tables run one test body
 * over many contents or refused files. The working folder and the environment belong to the whole
 * process, so these tests can't share it with others running at the same time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/config.h"
#include "test_support.h"

namespace zemlor {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const char* const kCannotOpen = "Не удалось открыть файл подключения";
const char* const kDamaged = "Повреждён файл подключения";
// Expected from importing alone: reading with a folder where the file should be gives kCannotOpen
// instead.
const char* const kNotRegular = "Файл подключения должен быть обычным файлом";
const char* const kTooLarge = "Файл подключения слишком большой";

// An executable folder and a working folder of their own, no variables set.
class ConnectionFile : public ::testing::Test {
 protected:
  // Members are built before this body runs, so cwd_ exists and oldCwd_ has recorded the starting
  // folder by the time the process moves.
  ConnectionFile() : oldCwd_(std::filesystem::current_path()) { std::filesystem::current_path(cwd_.path()); }
  // Runs before the members are destroyed, so the process has left cwd_ (or other_, where one test
  // moves it) before those TempDir objects go.
  ~ConnectionFile() override { std::filesystem::current_path(oldCwd_); }

  // Folds both outcomes into one string, so a single comparison with a URL also proves there was
  // no error, and a failure prints the error's text.
  std::string urlRead() {
    auto settings = readConfig(exe_.path());
    return settings.error ? settings.error.text() : settings.value.URL;
  }
  // The url goes between the quotes unescaped, so it must hold no quote or backslash. The name may
  // include folders, which the callers don't create first.
  void fileWithUrl(const TempDir& dir, const std::string& name, const std::string& url) {
    dir.write(name, R"({"url":")" + url + R"("})");
  }

  // Must stay above the variables: members are built in declaration order, and HOME and
  // XDG_CONFIG_HOME take their values from home_.
  TempDir exe_, cwd_, other_, home_;
  ScopedEnv zemlor_{"ZEMLOR_CONFIG", std::nullopt};
  ScopedEnv tolva_{"TOLVA_CONFIG", std::nullopt};
  // The user's config folder is a candidate too: one of the test's own.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Differs from the .config folder under HOME, so the file that gets read shows which of the two
  // variables was followed.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (home_.path() / "xdg").string()};

 private:
  std::filesystem::path oldCwd_;
};

// Finding no file is no error. The local address stands in only then: a file holding just {} gives
// an empty URL, as the decoding table shows.
TEST_F(ConnectionFile, NoFileGivesTheLocalServer) {
  auto settings = readConfig(exe_.path());
  ASSERT_FALSE(settings.error);
  EXPECT_EQ(settings.value.URL, "ws://127.0.0.1:47931/ws");
  EXPECT_EQ(settings.value.Token, "");
  EXPECT_EQ(settings.value.Certificate, "");
  EXPECT_EQ(config().value.URL, "ws://127.0.0.1:47931/ws");  // the test binary's own folder holds none
}

// Each file holds a URL with its own port, so the string read tells which candidate won.
TEST_F(ConnectionFile, CandidatesInOrder) {
  fileWithUrl(cwd_, ".secrets/zemlor-client.json", "ws://127.0.0.1:4/secret-zemlor");
  fileWithUrl(cwd_, ".secrets/tolva-client.json", "ws://127.0.0.1:5/secret-tolva");
  EXPECT_EQ(urlRead(), "ws://127.0.0.1:4/secret-zemlor");
  std::filesystem::remove(cwd_.path() / ".secrets/zemlor-client.json");
  EXPECT_EQ(urlRead(), "ws://127.0.0.1:5/secret-tolva");
  fileWithUrl(exe_, "tolva-client.json", "ws://127.0.0.1:2/tolva");
  EXPECT_EQ(urlRead(), "ws://127.0.0.1:2/tolva");  // beside the executable before .secrets
  // The other file beside the executable and the one in .secrets are still there, so this name has
  // to win over both.
  fileWithUrl(exe_, "zemlor-client.json", "ws://127.0.0.1:1/zemlor");
  EXPECT_EQ(urlRead(), "ws://127.0.0.1:1/zemlor");
}

TEST_F(ConnectionFile, TheUsersConfigFolderComesLast) {
  fileWithUrl(home_, "xdg/zemlor/zemlor-client.json", "ws://127.0.0.1:7/xdg");
  fileWithUrl(home_, ".config/zemlor/zemlor-client.json", "ws://127.0.0.1:8/home");
  EXPECT_EQ(urlRead(), "ws://127.0.0.1:7/xdg");
  {
    // Only an absolute XDG_CONFIG_HOME counts; otherwise the one under HOME.
    ScopedEnv relative("XDG_CONFIG_HOME", "xdg");
    EXPECT_EQ(urlRead(), "ws://127.0.0.1:8/home");
    // Shadows the relative value while that is still in scope. Both end with the block, before the
    // checks below.
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(urlRead(), "ws://127.0.0.1:8/home");
  }
  // The lowest of the .secrets candidates still beats the user's config folder, whose two files
  // remain in place.
  fileWithUrl(cwd_, ".secrets/tolva-client.json", "ws://127.0.0.1:5/secret-tolva");
  EXPECT_EQ(urlRead(), "ws://127.0.0.1:5/secret-tolva");
  {
    auto named = other_.write("named.json", R"({"url":"ws://127.0.0.1:3/named"})");
    // Leaves the files in the user's config folder as the only possible fallback, so the error
    // below proves they were not tried.
    std::filesystem::remove(cwd_.path() / ".secrets/tolva-client.json");
    ScopedEnv env("ZEMLOR_CONFIG", (other_.path() / "missing.json").string());
    EXPECT_EQ(urlRead(), kCannotOpen);  // a named file replaces this candidate too
  }
}

// Only an absent candidate is passed over. One that exists but can't be read as a file ends the
// search with an error, even with a good file next in line.
TEST_F(ConnectionFile, FolderInPlaceOfTheFileStopsTheSearch) {
  std::filesystem::create_directories(exe_.path() / "zemlor-client.json");
  fileWithUrl(exe_, "tolva-client.json", "ws://127.0.0.1:2/tolva");
  EXPECT_EQ(urlRead(), kCannotOpen);
}

TEST_F(ConnectionFile, NamedFileReplacesTheCandidates) {
  // Stays in place for the whole test, so any case that wrongly fell back to the candidates would
  // read port 1.
  fileWithUrl(exe_, "zemlor-client.json", "ws://127.0.0.1:1/zemlor");
  auto named = other_.write("named.json", R"({"url":"ws://127.0.0.1:3/named"})");
  {
    ScopedEnv env("ZEMLOR_CONFIG", named.string());
    EXPECT_EQ(urlRead(), "ws://127.0.0.1:3/named");
  }
  {
    ScopedEnv env("ZEMLOR_CONFIG", (other_.path() / "missing.json").string());
    EXPECT_EQ(urlRead(), kCannotOpen);
  }
  {
    // An empty variable counts as unset, which gives TOLVA_CONFIG its turn.
    ScopedEnv empty("ZEMLOR_CONFIG", "");
    ScopedEnv env("TOLVA_CONFIG", named.string());
    EXPECT_EQ(urlRead(), "ws://127.0.0.1:3/named");
  }
  {
    ScopedEnv env("TOLVA_CONFIG", other_.path().string());  // a folder
    EXPECT_EQ(urlRead(), kCannotOpen);
  }
  {
    other_.write("relative/r.json", R"({"url":"ws://127.0.0.1:6/relative"})");
    // A relative name is resolved against the working folder, so the process has to stand in
    // other_ for this one. The fixture's destructor moves it back.
    std::filesystem::current_path(other_.path());
    ScopedEnv env("ZEMLOR_CONFIG", "relative/r.json");
    EXPECT_EQ(urlRead(), "ws://127.0.0.1:6/relative");
  }
}

// Fields left out of a case are empty strings, and for a file that decodes they are still
// compared, as values expected to be empty.
struct DecodeCase {
  std::string contents;
  std::string url, token, certificate;  // or url holds the error text
  std::string website;
  std::string invitation;
};
// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << testing::label(c.contents); }

class Decoding : public ConnectionFile, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, FollowsTheRules) {
  exe_.write("zemlor-client.json", GetParam().contents);
  auto settings = readConfig(exe_.path());
  // The early return hides nothing. An unexpected error differs from the expected URL here, and a
  // damaged file that decoded anyway would fail the URL comparison below, since its url field
  // holds the error text.
  if (settings.error) {
    EXPECT_EQ(settings.error.text(), GetParam().url);
    return;
  }
  EXPECT_EQ(settings.value.URL, GetParam().url);
  EXPECT_EQ(settings.value.Token, GetParam().token);
  EXPECT_EQ(settings.value.Certificate, GetParam().certificate);
  EXPECT_EQ(settings.value.Website, GetParam().website);
  EXPECT_EQ(settings.value.Invitation, GetParam().invitation);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Decoding,
    ::testing::Values(
        DecodeCase{R"({"url":"wss://a/ws","token":"k","certificate":"PEM"})", "wss://a/ws", "k", "PEM"},
        DecodeCase{R"({"url":"wss://a/ws","Website":"https://a"})", "wss://a/ws", "", "", "https://a"},
        DecodeCase{R"({"website":null})", "", "", ""}, DecodeCase{R"({"website":["https://a"]})", kDamaged},
        DecodeCase{R"({"url":"wss://a/ws","INVITATION":"i-1","invitation":"i-2"})", "wss://a/ws", "", "", "", "i-2"},
        DecodeCase{R"({"invitation":"i-1","Invitation":null})", "", "", "", "", "i-1"},
        DecodeCase{R"({"invitation":43})", kDamaged}, DecodeCase{R"({"invitation":{"secret":"i"}})", kDamaged},
        DecodeCase{R"({"URL":"wss://a","Token":"k","CERTIFICATE":"c","other":[1]})", "wss://a", "k", "c"},
        DecodeCase{R"({"url":"wss://first","Url":"wss://later"})", "wss://later", "", ""},
        DecodeCase{R"({"url":"wss://a","URL":null})", "wss://a", "", ""}, DecodeCase{"{}", "", "", ""},
        DecodeCase{" null \n", "", "", ""}, DecodeCase{"\n {\"token\":\"k\"}\t", "", "k", ""},
        DecodeCase{R"({"token":"\u00ff\ud83d\ude00"})", "", "\u00ff\U0001F600", ""},
        DecodeCase{R"({"url":5})", kDamaged}, DecodeCase{R"({"token":true})", kDamaged},
        DecodeCase{R"({"certificate":{}})", kDamaged}, DecodeCase{R"({"url":["x"]})", kDamaged},
        DecodeCase{"", kDamaged}, DecodeCase{"  ", kDamaged}, DecodeCase{"{} x", kDamaged},
        DecodeCase{"{}{}", kDamaged}, DecodeCase{"[]", kDamaged}, DecodeCase{"\"wss://a\"", kDamaged},
        DecodeCase{"{\"url\":", kDamaged},
        // A value of the wrong type under a name damages the file, whatever follows it.
        DecodeCase{R"({"url":5,"url":"wss://x/ws"})", kDamaged},
        DecodeCase{R"({"Token":{"a":1},"token":"k"})", kDamaged},
        // Other members are only checked for syntax, at any depth.
        DecodeCase{R"({"x":{"y":[1,-2.5e3,true,{"z":null}],"u\u0072l":"\u0041"},"url":"wss://a"})", "wss://a", "", ""},
        DecodeCase{R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"token":"k"})", "", "k", ""},
        DecodeCase{R"({"deep":)" + std::string(64, '[') + std::string(63, ']') + R"(,"token":"k"})", kDamaged},
        DecodeCase{R"({"x":[1,],"url":"wss://a"})", kDamaged}, DecodeCase{R"({"x":01})", kDamaged},
        DecodeCase{R"({"x":"\q"})", kDamaged}, DecodeCase{R"({"x":tru})", kDamaged}));

// A file that can't be opened gives an empty string, the same as an empty file, so compare with
// contents that aren't empty.
std::string contentsOf(const std::filesystem::path& file) {
  std::ostringstream out;
  out << std::ifstream(file, std::ios::binary).rdbuf();
  return out.str();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type:
// 0100600 becomes 0600. Zero stands for a path that can't be examined.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

const char* const kInvite =
    R"({"url":"wss://127.0.0.1:8443/ws","token":"key","website":"https://127.0.0.1:8443","invitation":"i-1"})";

class Import : public ConnectionFile {
 protected:
  std::filesystem::path imported = home_.path() / "xdg/zemlor/zemlor-client.json";
};

TEST_F(Import, CopiesTheFileForTheUserAlone) {
  auto given = other_.write("friend.zemlor", kInvite);
  ::chmod(given.c_str(), 0644);
  // The returned error is true when something failed, so ASSERT_FALSE means the import succeeded.
  ASSERT_FALSE(importConfig(given));
  EXPECT_EQ(contentsOf(imported), kInvite);
  // The source was set to 0644, so the import has to choose 0600 itself rather than carry the mode
  // over.
  EXPECT_EQ(modeOf(imported), 0600u);
  EXPECT_EQ(modeOf(imported.parent_path()), 0700u);
  // Nothing lies beside the executable or in .secrets, so this read reaches the imported file
  // through the user's config folder.
  auto settings = readConfig(exe_.path());
  ASSERT_FALSE(settings.error);
  EXPECT_EQ(settings.value.Invitation, "i-1");
  // Without XDG_CONFIG_HOME, under HOME.
  ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_FALSE(importConfig(given));
  EXPECT_EQ(contentsOf(home_.path() / ".config/zemlor/zemlor-client.json"), kInvite);
}

struct RefusedCase {
  const char* what;
  // A function and not a path, because the table is built before any test has its temporary
  // folder.
  std::function<std::filesystem::path(const TempDir&)> given;
  std::string expected;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class ImportRefuses : public Import, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ImportRefuses, AndKeepsTheFileItHad) {
  // Puts a good file in place first, so the last check can show that a refusal left its bytes
  // alone.
  ASSERT_FALSE(importConfig(other_.write("earlier.zemlor", kInvite)));
  EXPECT_EQ(importConfig(GetParam().given(other_)).text(), GetParam().expected);
  EXPECT_EQ(contentsOf(imported), kInvite);
}

// The last two cases are well-formed JSON: importing also judges the address, not just the syntax.
INSTANTIATE_TEST_SUITE_P(
    Files, ImportRefuses,
    ::testing::Values(
        RefusedCase{"damaged", [](const TempDir& d) { return d.write("bad.zemlor", R"({"url":5})"); }, kDamaged},
        RefusedCase{"not JSON", [](const TempDir& d) { return d.write("bad.zemlor", "<html>"); }, kDamaged},
        RefusedCase{"empty", [](const TempDir& d) { return d.write("bad.zemlor", ""); }, kDamaged},
        RefusedCase{"missing", [](const TempDir& d) { return d.path() / "missing.zemlor"; }, kCannotOpen},
        RefusedCase{"a folder", [](const TempDir& d) { return d.path(); }, kNotRegular},
        // Opened to wait for a writer that never comes, it would hold the client forever.
        RefusedCase{"a FIFO",
                    [](const TempDir& d) {
                      const auto fifo = d.path() / "friend.zemlor";
                      ::mkfifo(fifo.c_str(), 0600);
                      return fifo;
                    },
                    kNotRegular},
        RefusedCase{"a device without end", [](const TempDir&) { return std::filesystem::path("/dev/zero"); },
                    kNotRegular},
        // Valid apart from its size: the invite and white space after it.
        RefusedCase{"past 64 KiB",
                    [](const TempDir& d) {
                      // Pads to 65537 bytes in total, one past the limit. The test after this
                      // table pads to 65536, which must be accepted.
                      return d.write("big.zemlor", kInvite + std::string(64 * 1024 + 1 - std::strlen(kInvite), ' '));
                    },
                    kTooLarge},
        RefusedCase{"plain ws to another machine",
                    [](const TempDir& d) { return d.write("far.zemlor", R"({"url":"ws://192.0.2.7:8080/ws"})"); },
                    "Для удалённого сервера требуется WSS"},
        RefusedCase{"a URL the dial cannot use",
                    [](const TempDir& d) { return d.write("odd.zemlor", R"({"url":"wss://user@example.org/ws"})"); },
                    "Некорректный адрес сервера"}));

TEST_F(Import, TakesAFileOfExactly64KiB) {
  const std::string contents = kInvite + std::string(64 * 1024 - std::strlen(kInvite), ' ');
  ASSERT_FALSE(importConfig(other_.write("friend.zemlor", contents)));
  EXPECT_EQ(contentsOf(imported), contents);
}

TEST_F(Import, KeepsTheReplacedFileBesideTheNewOne) {
  const char* const kNewer = R"({"url":"wss://chat.example.org/ws","invitation":"i-2"})";
  ASSERT_FALSE(importConfig(other_.write("earlier.zemlor", kInvite)));
  ASSERT_FALSE(importConfig(other_.write("newer.zemlor", kNewer)));
  EXPECT_EQ(contentsOf(imported), kNewer);
  const auto kept = imported.parent_path() / "zemlor-client.json.old";
  EXPECT_EQ(contentsOf(kept), kInvite);
  EXPECT_EQ(modeOf(kept), 0600u);
}

TEST_F(Import, ReplacesAPlantedLinkInsteadOfFollowingIt) {
  std::filesystem::create_directories(imported.parent_path());
  auto victim = other_.write("victim.txt", "keep me");
  // Writing through the destination path would follow this link and overwrite victim.txt.
  std::filesystem::create_symlink(victim, imported);
  ASSERT_FALSE(importConfig(other_.write("friend.zemlor", kInvite)));
  EXPECT_EQ(contentsOf(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(imported));
  EXPECT_EQ(contentsOf(imported), kInvite);
  // What stood there is kept as it was, a link, never a copy of its target.
  EXPECT_TRUE(std::filesystem::is_symlink(imported.parent_path() / "zemlor-client.json.old"));
}

TEST_F(Import, RefusesAFolderThatIsALink) {
  std::filesystem::create_directories(home_.path() / "xdg");
  // Here the folder is the link, not the file, and this is refused outright where a linked file is
  // replaced.
  std::filesystem::create_directory_symlink(other_.path(), home_.path() / "xdg/zemlor");
  EXPECT_EQ(importConfig(other_.write("friend.zemlor", kInvite)).text(), "Не удалось сохранить файл подключения");
  // The given file also lies in other_, so the check is for the imported name, which would appear
  // there had the link been followed.
  EXPECT_FALSE(std::filesystem::exists(other_.path() / "zemlor-client.json"));
}

}  // namespace
}  // namespace zemlor
