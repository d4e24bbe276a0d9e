#include "shell/profile.h"

#include <filesystem>
#include <system_error>

namespace zemlor::shell {

std::string legacyProfileFolder(const char* appData) {
  namespace fs = std::filesystem;
  if (appData == nullptr || *appData == '\0') return {};
  const fs::path root(appData);

  // Only a plain "not found" lets the old folder be used; any other answer
  // (present, or unreadable) keeps the default.
  std::error_code ec;
  if (fs::status(root / "Zemlor.exe", ec).type() != fs::file_type::not_found) return {};

  const fs::path legacy = root / "Tolva.exe";
  if (!fs::is_directory(legacy, ec)) return {};
  return legacy.string();
}

}  // namespace zemlor::shell
