#pragma once
// The OBS lock: one holder at a time, waiters served in the order in which they asked, no time
// limit. Waiting is asynchronous (any Asio completion token, e.g. use_awaitable), so a command
// that waits occupies no thread. The lock is released when its guard goes, also when the command
// throws or its coroutine is destroyed before it resumes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace vexo::obs {

class ObsLock;

class ObsLockGuard {
 public:
  ObsLockGuard() = default;
  ObsLockGuard(ObsLockGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
  ObsLockGuard& operator=(ObsLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  ObsLockGuard(const ObsLockGuard&) = delete;
  ObsLockGuard& operator=(const ObsLockGuard&) = delete;
  ~ObsLockGuard() { release(); }

  bool owns_lock() const { return lock_ != nullptr; }
  // Hands the lock to the next waiter (or frees it); the guard is empty afterwards.
  void release();

 private:
  friend class ObsLock;
  struct State;
  explicit ObsLockGuard(std::shared_ptr<State> s) : lock_(std::move(s)) {}
  std::shared_ptr<State> lock_;
};

struct ObsLockGuard::State {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant(ObsLockGuard guard) = 0;
  };
  std::mutex mutex;
  bool held = false;
  std::deque<std::unique_ptr<Waiter>> waiters;
};

class ObsLock {
 public:
  explicit ObsLock(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<ObsLockGuard::State>()) {}

  // Completes with an ObsLockGuard once this caller holds the lock. The completion runs on the
  // handler's associated executor (the lock's executor when it has none), never inline.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(ObsLockGuard)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

  // Non-blocking attempt; an empty guard when the lock is held.
  ObsLockGuard try_lock();

  // Number of callers waiting (not counting the holder); for diagnostics and tests.
  std::size_t waiting() const;

 private:
  template <class Handler>
  struct WaiterImpl final : ObsLockGuard::State::Waiter {
    using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
    WaiterImpl(Handler h, Executor ex) : handler(std::move(h)), work(ex) {}
    void grant(ObsLockGuard guard) override {
      auto ex = work.get_executor();
      boost::asio::post(ex, [h = std::move(handler), g = std::move(guard)]() mutable { h(std::move(g)); });
      work.reset();
    }
    Handler handler;
    boost::asio::executor_work_guard<Executor> work;
  };

  template <class Handler>
  void initiate(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, executor_);
    auto waiter = std::make_unique<WaiterImpl<Handler>>(std::move(handler), ex);
    {
      std::lock_guard lk(state_->mutex);
      if (state_->held) {
        state_->waiters.push_back(std::move(waiter));
        return;
      }
      state_->held = true;
    }
    waiter->grant(ObsLockGuard(state_));
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ObsLockGuard::State> state_;
};

}  // namespace vexo::obs
