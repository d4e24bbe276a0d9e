#pragma once
// The web view's profile folder as the process entry names it.

#include <string>

namespace zemlor::shell {

// The older product's profile folder, APPDATA joined with "Tolva.exe", when
// that folder exists and the new one ("Zemlor.exe") does not; empty
// otherwise, which leaves the shell's default. appData is the value of the
// APPDATA variable, or null when it is not set.
std::string legacyProfileFolder(const char* appData);

}  // namespace zemlor::shell
