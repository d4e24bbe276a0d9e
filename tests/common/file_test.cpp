// The whole-file read as its callers depend on it: the bytes come back
// unchanged however the file is laid out, and "not there" stays apart from a
// path that is there but cannot be read (the host's connection file falls
// back to the next name only for the first).
#include "common/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace zemlor {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("zemlor-file-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path folder_;
};

TEST_F(ReadWholeFile, GivesBackEveryByteUnchanged) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no line break at the end", "key"},
      {"Windows line breaks", "first\r\nsecond\r\n"},
      {"a NUL byte inside", std::string("a\0b", 3)},
      {"one byte past a read chunk", std::string(8193, 'x')},
      {"several chunks", std::string(3 * 8192 + 17, 'y')},
  };
  for (const auto& c : cases) {
    const fs::path path = write("data", c.bytes);
    std::string contents = "left over from before";
    EXPECT_EQ(readWholeFile(path, contents), FileRead::read) << c.what;
    EXPECT_EQ(contents, c.bytes) << c.what;
  }
}

TEST_F(ReadWholeFile, TellsAMissingFileFromOneThatCannotBeRead) {
  std::string contents;
  EXPECT_EQ(readWholeFile(folder_ / "absent", contents), FileRead::notFound);
  EXPECT_EQ(readWholeFile(folder_ / "absent" / "below", contents), FileRead::notFound);
  EXPECT_EQ(readWholeFile(folder_, contents), FileRead::failed) << "a folder in place of the file";
  write("plain", "text");
  EXPECT_EQ(readWholeFile(folder_ / "plain" / "below", contents), FileRead::failed) << "a file in place of a folder";
}

}  // namespace
}  // namespace zemlor
