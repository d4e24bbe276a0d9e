#pragma once
// A whole file read into memory: the connection file of the host, and the
// server's option, secret and certificate files, and a small file handed
// over by someone else. It knows bytes and the reasons a read fails; not
// what a file holds, how big a caller lets it be, nor what a caller tells
// the user when there is nothing to read.

#include <cstddef>
#include <filesystem>
#include <string>

namespace zemlor {

// "Not there" stands apart from every other failure (a folder in place of
// the file, no access, a read error), which a caller may answer differently.
enum class FileRead { read, notFound, failed };

// `contents` holds the file's bytes, unchanged, when the read succeeds.
FileRead readWholeFile(const std::filesystem::path& path, std::string& contents);

// A file someone hands the program (an invite from a download folder) is
// read only when it is a regular file of at most `most` bytes: it is opened
// without waiting, so that a FIFO or a device never holds the caller, and
// no more than most + 1 bytes are read, so that /dev/zero or a huge file
// costs nothing.
enum class SmallFileRead { read, notFound, notRegular, tooLarge, failed };

SmallFileRead readSmallFile(const std::filesystem::path& path, std::size_t most, std::string& contents);

}  // namespace zemlor
