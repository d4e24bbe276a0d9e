#pragma once
// Name lookups of the link, run one after another on a thread of the
// process's own. The system's resolver cannot be interrupted, so no
// connection waits for that thread: a connection gives up at its deadline,
// and each lookup checks for itself, when its turn comes and when its answer
// does, whether anybody still wants it. It knows nothing of connections nor
// of names; only of jobs and the thread that runs them.

#include <functional>

namespace zemlor {

// Runs job on the lookup thread, after the jobs queued before it. The thread
// starts when a job comes and leaves once none is left; the next job joins
// it before starting another, and so does the end of the process, so none
// is ever let go unjoined. Throws std::system_error when no thread can be
// started.
void queueLookup(std::function<void()> job);

}  // namespace zemlor
