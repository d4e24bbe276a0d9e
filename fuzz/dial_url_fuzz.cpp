// The dial's checks that need no network, on any bytes: the server URL with
// the display name (first line, then the rest), and the certificate text.
// Nothing crashes; an accepted URL gives a usable endpoint, and plain ws only
// to a loopback address.

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/dial.h"
#include "fuzz_check.h"
#include "link/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string url = input.substr(0, newline);
  const std::string name = newline == std::string::npos ? "" : input.substr(newline + 1);

  const zemlor::DialTarget target = zemlor::serverEndpoint(url, name);
  if (target.error) {
    const std::string& text = target.error.text();
    FUZZ_CHECK(text == "Некорректный адрес сервера" || text == "Для удалённого сервера требуется WSS");
  } else {
    const zemlor::Endpoint& e = target.endpoint;
    FUZZ_CHECK(!e.host.empty() && !e.port.empty());
    FUZZ_CHECK(e.target.front() == '/' && e.target.find("/account?") != std::string::npos);
    FUZZ_CHECK(e.tls || zemlor::isLoopbackIpLiteral(e.host));
  }

  for (const std::string& der : zemlor::readCertificates(input)) FUZZ_CHECK(!der.empty());
  return 0;
}
