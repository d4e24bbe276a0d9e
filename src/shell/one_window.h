#pragma once
// One window per profile: a later start of the client hands what it was
// asked (a connection file to take in, or only to show the window) to the
// client already running with the same folders, and ends. It knows how the
// request travels between the two processes on this platform and who may
// send one; not what the running client does with it, nor what a profile
// holds beyond the text that names it.

#include <functional>
#include <memory>
#include <string>

#include "error.h"

namespace zemlor::shell {

// What a start asks of the client: to take in `file` when `importAsked`
// (an absolute path, or empty for `--import` without one), and in any case
// to show its window.
struct StartRequest {
  bool importAsked = false;
  std::string file;
};

// The running client's end. Requests arrive on a thread of its own until
// the door goes; the next start may then open its own.
class FrontDoor {
 public:
  virtual ~FrontDoor() = default;
  // From now on `arrived` runs, on the door's thread, for each later start.
  virtual void open(std::function<void(StartRequest)> arrived) = 0;
};

struct Claim {
  // A running client has taken the request; this start ends.
  bool handedOver = false;
  // A running client answered the call but did not take the request.
  Error error;
  // Otherwise this process is now the one later starts reach; null where
  // there is no place for a door (each start then has a window of its own).
  std::unique_ptr<FrontDoor> door;
};

// Hands `request` to the client running for `profile`, or claims the
// profile for this process when none runs (or one crashed and left its door).
Claim claimWindow(const std::string& profile, const StartRequest& request);

}  // namespace zemlor::shell
