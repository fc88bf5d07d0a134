/*
 * A mutex-guarded flag that stays true once set, so a late Wait returns at once.
 */
#include "one_shot.h"

namespace quirelle {

void OneShot::Raise() {
  std::lock_guard lock(mu_);
  if (raised_) return;
  raised_ = true;
  cv_.notify_all();
}

bool OneShot::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void OneShot::Wait() {
  std::unique_lock lock(mu_);
  // The predicate also absorbs spurious wakeups.
  cv_.wait(lock, [this] { return raised_; });
}

}  // namespace quirelle
