#pragma once
// A lock whose contents become unusable when code holding it fails: the failure (an exception
// leaving the locked section) sets a mark, and from then on the lock still locks and unlocks
// but every later holder is told the contents cannot be trusted.
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vexo::native_tts {

template <class T>
class MarkedLock {
 public:
  MarkedLock() = default;
  explicit MarkedLock(T value) : value_(std::move(value)) {}
  MarkedLock(const MarkedLock&) = delete;
  MarkedLock& operator=(const MarkedLock&) = delete;

  // Runs fn(T&) under the exclusive lock; false (fn not run) when the contents are unusable.
  template <class F>
  bool write(F&& fn) {
    std::unique_lock lock(mutex_);
    if (marked_.load()) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      marked_.store(true);
      throw;
    }
    return true;
  }

  // Runs fn(const T&) under the shared lock; false (fn not run) when the contents are unusable.
  template <class F>
  bool read(F&& fn) const {
    std::shared_lock lock(mutex_);
    if (marked_.load()) return false;
    try {
      std::forward<F>(fn)(std::as_const(value_));
    } catch (...) {
      marked_.store(true);
      throw;
    }
    return true;
  }

  bool unusable() const { return marked_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> marked_{false};
  T value_{};
};

}  // namespace vexo::native_tts
