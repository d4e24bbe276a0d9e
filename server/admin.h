// The owner's commands beside the server: an invitation for one person, the
// list of people and of invitations still open, withdrawing an invitation,
// and taking a person's access away. They open the data file
// without the running server's claim on it; SQLite's own locks and the busy
// timeout keep the two apart, and the server notices what they changed
// (Hub::closeWithdrawn). They know nothing of connections or the network.
#pragma once

#include "options.h"

#include <chrono>
#include <string>

namespace zemlor::server {

struct PersonInvitation {
  std::string email;
  std::string name;  // empty: the account's own, or one made from the address
  std::chrono::days valid{7};
};

// Stores a fresh invitation for the person (only its hash) and returns the
// connection file that carries it. `url` may be empty (the public chat URL).
// Throws std::runtime_error with a message for the owner.
std::string invitePerson(const Options& options, const PersonInvitation& person, const std::string& url);

// One line a person: address, name, how they sign in, when last seen; then,
// when there are any, one line an invitation not yet used: address, name,
// when it expires.
std::string listPeople(const Options& options);

// Spends the address's pending invitations, so they sign nobody in; an
// account the address has keeps its access (that is revokePerson). False
// when the address has no pending invitation.
bool uninvitePerson(const Options& options, const std::string& email);

// A warning for the owner when an invite goes to an open file descriptor
// that is a regular file others may read (`> anya.zemlor` under umask 022);
// empty otherwise.
std::string sharedFileWarning(int fd);

// Deletes the person's sign-in tokens, spends their pending invitations and
// marks the account revoked. False when the data knows nothing of the address.
bool revokePerson(const Options& options, const std::string& email);

}  // namespace zemlor::server
