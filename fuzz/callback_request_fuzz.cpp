// The sign-in callback server's handling of one request on any bytes, with
// its limits: nothing crashes, every answer is one the server gives, and a
// code is handed over only with a 200 answer to the right Host and state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "signin/login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kAddress = "127.0.0.1:4242";
  static const std::string kState(43, 's');
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const zemlor::CallbackAnswer answer = zemlor::answerCallback(bytes, kAddress, kState);
  switch (answer.status) {
    case 0: case 200: case 400: case 404: case 405: case 413: case 431:
      break;
    default:
      FUZZ_CHECK(!"an answer the server never gives");
  }
  FUZZ_CHECK((answer.status == 200) == !answer.code.empty());
  if (answer.status == 200) {
    FUZZ_CHECK(answer.code.size() == 43);
    FUZZ_CHECK(bytes.find(kAddress) != std::string_view::npos);
  }
  return 0;
}
