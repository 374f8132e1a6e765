#pragma once
// Tests that need a service started by scripts/services (a sound server, a keyring, OBS Studio,
// an X display) skip with a clear message when it is missing, but only outside CI: with
// CI=true a missing service fails the test, so that a CI run can never pass without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace vexo::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace vexo::testing

// Use where GTEST_SKIP() would go (in a test body or SetUp): returns from the function.
#define VEXO_REQUIRE_SERVICE(available, message)                                \
  if (available) {                                                              \
  } else if (::vexo::testing::in_ci())                                          \
    GTEST_FAIL() << message << " (CI=true: a missing service fails the run)";   \
  else                                                                          \
    GTEST_SKIP() << message
