#pragma once
// Runs code on a thread with a stack of a chosen size, for tests that show a path costs no stack
// per level of its input (a Windows program's main thread has 1 MiB, less in a debug build once
// its own frames are on it).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vexo::testing {

// Runs `body` to its end on a thread with a stack of `bytes`.
inline void run_on_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto start = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace vexo::testing
