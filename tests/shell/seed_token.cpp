// Stores a sign-in token in the platform's token store, so a test can start
// the client already signed in: seed_token ORIGIN TOKEN.

#include <cstdio>

#include "signin/token_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ORIGIN TOKEN\n", argv[0]);
    return 2;
  }
  const zemlor::Error error = zemlor::platformTokenStore().storeToken(argv[1], argv[2]);
  if (error) {
    std::fprintf(stderr, "%s\n", error.text().c_str());
    return 1;
  }
  return 0;
}
