#pragma once
// Process-wide flags of the desktop shell. Sequentially consistent atomics, never updated
// together under a lock.
#include <atomic>
#include <cstdint>

namespace vexo::shell {

inline std::atomic<bool> quitting{false};                  // set only by the tray's quit entry
inline std::atomic<bool> online{false};                    // the panel answered the last check
inline std::atomic<bool> connection_test_running{false};   // one connection check at a time
inline std::atomic<uint64_t> connection_failures{0};       // consecutive failed checks

}  // namespace vexo::shell
