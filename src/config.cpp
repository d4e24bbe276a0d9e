#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "json_members.h"

namespace zemlor {
namespace {

namespace fs = std::filesystem;

const char* const kCannotOpen = "Не удалось открыть файл подключения";
const char* const kDamaged = "Повреждён файл подключения";
const char* const kDefaultUrl = "ws://127.0.0.1:47931/ws";
const char* const kFileNames[] = {"zemlor-client.json", "tolva-client.json"};

enum class ReadOutcome { read, notFound, failed };

// Whole-file read that tells "not there" apart from every other failure
// (a folder in place of the file, no access, a read error).
ReadOutcome readWholeFile(const fs::path& path, std::string& contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::notFound : ReadOutcome::failed;
  contents.clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0 ? ReadOutcome::read : ReadOutcome::failed;
    }
    contents.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Names match without regard to letter case; the later member wins; null
// leaves a field alone; any other value under one of the names damages the
// file, even when a later member gives text.
std::optional<serverConfig> decode(const std::string& text) {
  const TextMembers read = readTextMembers(text, {{"url", "token", "certificate", "website"}, true, false});
  if (read.error) return std::nullopt;
  return serverConfig{read.values[0], read.values[1], read.values[2], read.values[3]};
}

}  // namespace

Result<serverConfig> config() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {{}, Error(ec.message())};
  return readConfig(executable.parent_path());
}

Result<serverConfig> readConfig(const fs::path& executableDirectory) {
  std::vector<fs::path> candidates;
  std::string named = environment("ZEMLOR_CONFIG");
  if (named.empty()) named = environment("TOLVA_CONFIG");
  if (!named.empty()) {
    candidates.push_back(named);
  } else {
    for (const char* name : kFileNames) candidates.push_back(executableDirectory / name);
    for (const char* name : kFileNames) candidates.push_back(fs::path(".secrets") / name);
  }

  for (const fs::path& candidate : candidates) {
    std::string contents;
    switch (readWholeFile(candidate, contents)) {
      case ReadOutcome::read: {
        auto settings = decode(contents);
        if (!settings) return {{}, Error(kDamaged)};
        return {*settings, {}};
      }
      case ReadOutcome::notFound:
        if (!named.empty()) return {{}, Error(kCannotOpen)};
        continue;
      case ReadOutcome::failed:
        return {{}, Error(kCannotOpen)};
    }
  }
  return {serverConfig{kDefaultUrl, "", "", ""}, {}};
}

}  // namespace zemlor
