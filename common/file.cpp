#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace zemlor
