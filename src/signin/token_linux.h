#pragma once
// Where the Linux token store keeps its values in the Secret Service: one
// item per website origin, found by the key path and the origin.

#include <libsecret/secret.h>

namespace zemlor {

inline constexpr const char* kTokenKeyPath = "Software\\Zemlor\\Sessions";

// The schema of the store's items, attributes "key" and "origin".
const SecretSchema& tokenSchema();

}  // namespace zemlor
