#include "options.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zemlor::server {

namespace {
constexpr const char* kDataFileName = "zemlor-server.sqlite";
}

std::optional<std::string> parseOptions(const std::vector<std::string>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") return std::string(kUsage);
    if (i + 1 >= args.size()) return "missing value for " + name;
    const std::string& value = args[++i];
    if (name == "--address") {
      options.address = value;
    } else if (name == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return "invalid port: " + value;
      options.port = static_cast<unsigned short>(port);
    } else if (name == "--path") {
      if (value.empty() || value.front() != '/') return "the path must start with /";
      // Like the client: one trailing slash goes, so "/ws/" and "/" give "/ws/account" and "/account".
      options.path = value;
      if (options.path.back() == '/') options.path.pop_back();
    } else if (name == "--origin") {
      if (!value.starts_with("http://") && !value.starts_with("https://")) return "--origin needs http(s)://host[:port]";
      options.origin = value;
      while (options.origin.ends_with('/')) options.origin.pop_back();
    } else if (name == "--data") {
      options.data = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--ice") {
      boost::system::error_code ec;
      auto ice = boost::json::parse(value, ec);
      if (ec || !ice.is_array()) return "--ice needs a JSON array of ICE servers";
      options.ice = ice.get_array();
    } else if (name == "--dev-token") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return "--dev-token needs EMAIL=TOKEN";
      options.devTokens.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return "unknown option " + name;
    }
  }
  return std::nullopt;
}

std::string defaultDataFile() {
  namespace fs = std::filesystem;
  fs::path folder;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    folder = fs::path(xdg) / "zemlor";
  else if (const char* home = std::getenv("HOME"); home && *home)
    folder = fs::path(home) / ".local" / "share" / "zemlor";
  std::error_code ec;
  if (!folder.empty() && (fs::create_directories(folder, ec), !ec || fs::is_directory(folder)))
    return (folder / kDataFileName).string();
  return kDataFileName;
}

}  // namespace zemlor::server
