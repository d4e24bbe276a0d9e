/*
 * Adds up delivered bytes until a restartable one-shot timer or the flood limit ends the run and
 * zeroes the count.
 */
#include "shell/qt/burst_memory.h"

#include "shell/qt/free_memory.h"

namespace zemlor::shell {

BurstMemory::BurstMemory() {
  quiet_.setSingleShot(true);
  QObject::connect(&quiet_, &QTimer::timeout, [this] { release(); });
}

void BurstMemory::delivered(std::size_t bytes) {
  delivered_ += bytes;
  if (delivered_ >= kReleaseDuringFlood) release();
  else quiet_.start(kQuietBeforeRelease);
}

void BurstMemory::pulled() {
  if (delivered_ > 0) quiet_.start(kQuietBeforeRelease);
}

void BurstMemory::release() {
  quiet_.stop();
  // After 3 MiB the count is dropped without a release.
  if (delivered_ >= kBurst) returnFreeMemory();
  delivered_ = 0;
}

}  // namespace zemlor::shell
