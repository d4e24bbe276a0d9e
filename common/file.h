#pragma once
// A whole file read into memory: the connection file of the host, and the
// server's option, secret and certificate files. It knows bytes and the
// reasons a read fails; not what a file holds, how big it may be, nor what a
// caller tells the user when there is nothing to read.

#include <filesystem>
#include <string>

namespace zemlor {

// "Not there" stands apart from every other failure (a folder in place of
// the file, no access, a read error), which a caller may answer differently.
enum class FileRead { read, notFound, failed };

// `contents` holds the file's bytes, unchanged, when the read succeeds.
FileRead readWholeFile(const std::filesystem::path& path, std::string& contents);

}  // namespace zemlor
