/*
 * Reads files into a caller's string through raw descriptors, reporting the outcome as an enum.
 * Both readers leave the string untouched when the open fails and clear it before the first read,
 * so a read error can leave partial contents there.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zemlor {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileRead readWholeFile(const std::filesystem::path& path, std::string& contents) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno == ENOENT ? FileRead::notFound : FileRead::failed;
  contents.clear();
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::failed;
    if (n == 0) return FileRead::read;
    contents.append(chunk, static_cast<std::size_t>(n));
  }
}

SmallFileRead readSmallFile(const std::filesystem::path& path, std::size_t most, std::string& contents) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // turns it away.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return errno == ENOENT ? SmallFileRead::notFound : SmallFileRead::failed;
  struct stat info {};
  // Asks about the open descriptor, not the path, so the checks and the reads concern the same
  // file.
  if (::fstat(file.fd, &info) != 0) return SmallFileRead::failed;
  if (!S_ISREG(info.st_mode)) return SmallFileRead::notRegular;
  if (static_cast<std::size_t>(info.st_size) > most) return SmallFileRead::tooLarge;
  // The file may have grown since fstat: the read stops one byte past the cap.
  contents.clear();
  char chunk[8192];
  while (contents.size() <= most) {
    // With a cap of 10, at most 11 bytes are requested: an eleventh ends the loop as too large,
    // while exactly 10 lead to one more read that finds the end.
    const std::size_t wanted = std::min(sizeof chunk, most + 1 - contents.size());
    const ssize_t n = ::read(file.fd, chunk, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SmallFileRead::failed;
    if (n == 0) return SmallFileRead::read;
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  return SmallFileRead::tooLarge;
}

}  // namespace zemlor
