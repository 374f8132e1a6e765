#include "obs/obs_lock.hpp"

namespace vexo::obs {

void ObsLockGuard::release() {
  auto s = std::move(lock_);
  lock_.reset();
  if (!s) return;
  std::unique_ptr<State::Waiter> next;
  {
    std::lock_guard lk(s->mutex);
    if (s->waiters.empty()) {
      s->held = false;
      return;
    }
    // The lock passes straight to the first waiter: nobody can slip in between.
    next = std::move(s->waiters.front());
    s->waiters.pop_front();
  }
  next->grant(ObsLockGuard(std::move(s)));
}

ObsLockGuard ObsLock::try_lock() {
  std::lock_guard lk(state_->mutex);
  if (state_->held) return ObsLockGuard();
  state_->held = true;
  return ObsLockGuard(state_);
}

std::size_t ObsLock::waiting() const {
  std::lock_guard lk(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vexo::obs
