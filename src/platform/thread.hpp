#pragma once
// Runs a function on a thread with a chosen stack size and waits for its result.
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexo::platform {

enum class ThreadFailure { CannotStart, Panicked };

struct ThreadError {
  ThreadFailure kind;
  std::string message;  // the system's error text, or the exception's message
};

// Starts `body` on a new thread of `stack_bytes` named `name`, waits for it, returns its result.
std::expected<void, ThreadError> run_on_thread_and_wait(const std::string& name, std::size_t stack_bytes,
                                                       std::function<void()> body);

}  // namespace vexo::platform
