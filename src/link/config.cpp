#include "link/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "common/file.h"
#include "link/dial.h"
#include "link/json_members.h"

namespace zemlor {
namespace {

namespace fs = std::filesystem;

const char* const kCannotOpen = "Не удалось открыть файл подключения";
const char* const kDamaged = "Повреждён файл подключения";
const char* const kNotSaved = "Не удалось сохранить файл подключения";
const char* const kNotRegular = "Файл подключения должен быть обычным файлом";
const char* const kTooLarge = "Файл подключения слишком большой";
// An invite is well under 8 KiB even with a certificate chain in it.
constexpr std::size_t kMostImported = 64 * 1024;
const char* const kDefaultUrl = "ws://127.0.0.1:47931/ws";
const char* const kFileNames[] = {"zemlor-client.json", "tolva-client.json"};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Names match without regard to letter case; the later member wins; null
// leaves a field alone; any other value under one of the names damages the
// file, even when a later member gives text.
std::optional<serverConfig> decode(const std::string& text) {
  const TextMembers read =
      readTextMembers(text, {{"url", "token", "certificate", "website", "invitation", "provider"}, true, false});
  if (read.error) return std::nullopt;
  return serverConfig{read.values[0], read.values[1], read.values[2],
                      read.values[3], read.values[4], read.values[5]};
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string temporaryName(const std::string& name) {
  std::random_device random;
  return "." + name + "." + std::to_string(random()) + ".tmp";
}

// Whatever stands at `name` (the file itself, a link as a link) is kept as
// `keptAs` too, through a second name for the same file, so that `name` is
// never missing meanwhile. Nothing there is nothing to keep.
bool keepAside(int dir, const std::string& name, const std::string& keptAs) {
  const std::string temporary = temporaryName(keptAs);
  if (::linkat(dir, name.c_str(), dir, temporary.c_str(), 0) != 0) return errno == ENOENT;
  if (::renameat(dir, temporary.c_str(), dir, keptAs.c_str()) == 0) return true;
  ::unlinkat(dir, temporary.c_str(), 0);
  return false;
}

// Puts the bytes at folder/name through a new file beside it and a rename,
// so a reader sees the old file or the new one, never half of one; the old
// one stays as `keptAs` unless that is empty. The folder is made for the
// user alone when missing, and neither it nor the file is reached through a
// link someone planted there: the folder is opened without following one,
// and the rename replaces whatever stands at the name.
bool saveWithin(const fs::path& folder, const std::string& name, const std::string& bytes,
                const std::string& keptAs = "") {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return false;

  const std::string temporary = temporaryName(name);
  bool saved = false;
  {
    Descriptor file{::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return false;
    saved = ::fchmod(file.fd, 0600) == 0 && writeAll(file.fd, bytes) && ::fsync(file.fd) == 0;
  }
  if (saved && !keptAs.empty()) saved = keepAside(dir.fd, name, keptAs);
  if (saved) saved = ::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) == 0;
  if (!saved) ::unlinkat(dir.fd, temporary.c_str(), 0);
  return saved;
}

// The file someone handed over, when it is one this client may take in.
Result<std::string> readHandedFile(const fs::path& file) {
  std::string contents;
  switch (readSmallFile(file, kMostImported, contents)) {
    case SmallFileRead::read:
      break;
    case SmallFileRead::notRegular:
      return {{}, Error(kNotRegular)};
    case SmallFileRead::tooLarge:
      return {{}, Error(kTooLarge)};
    case SmallFileRead::notFound:
    case SmallFileRead::failed:
      return {{}, Error(kCannotOpen)};
  }
  const std::optional<serverConfig> settings = decode(contents);
  if (!settings) return {{}, Error(kDamaged)};
  // Refused now, with the dial's own text, rather than after it has
  // replaced a file that works.
  if (Error refused = serverEndpoint(settings->URL, "").error) return {{}, refused};
  return {contents, {}};
}

}  // namespace

Result<serverConfig> config() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {{}, Error(ec.message())};
  return readConfig(executable.parent_path());
}

fs::path userConfigFile() {
#ifdef _WIN32
  const std::string appData = environment("APPDATA");
  if (appData.empty()) return {};
  return fs::path(appData) / "Zemlor" / kFileNames[0];
#else
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  fs::path base = environment("XDG_CONFIG_HOME");
  if (!base.is_absolute()) {
    const std::string home = environment("HOME");
    if (home.empty()) return {};
    base = fs::path(home) / ".config";
  }
  return base / "zemlor" / kFileNames[0];
#endif
}

Error importConfig(const fs::path& file) {
  const Result<std::string> handed = readHandedFile(file);
  if (handed.error) return handed.error;
  const fs::path target = userConfigFile();
  if (target.empty()) return Error(kNotSaved);
  // The file that worked until now stays within reach.
  const std::string name = target.filename().string();
  if (!saveWithin(target.parent_path(), name, handed.value, name + ".old")) return Error(kNotSaved);
  return {};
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
    // Where `zemlor --import` puts the file a friend sent.
    if (fs::path imported = userConfigFile(); !imported.empty()) candidates.push_back(imported);
  }

  for (const fs::path& candidate : candidates) {
    std::string contents;
    switch (readWholeFile(candidate, contents)) {
      case FileRead::read: {
        auto settings = decode(contents);
        if (!settings) return {{}, Error(kDamaged)};
        return {*settings, {}};
      }
      case FileRead::notFound:
        if (!named.empty()) return {{}, Error(kCannotOpen)};
        continue;
      case FileRead::failed:
        return {{}, Error(kCannotOpen)};
    }
  }
  return {serverConfig{kDefaultUrl, "", "", "", "", ""}, {}};
}

}  // namespace zemlor
