// The program built with the test updater key, for the self-update test: its requests reach the
// test's local release server (the route comes from the environment, which only this test
// executable reads) and its update timer runs in fractions of a second. The time a new version
// has to come up is the program's own unless the test sets it.
#include <chrono>
#include <cstdlib>

#include "common/http_route.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  vexo::HttpRoute route;
  if (const char* to = std::getenv("VEXO_TEST_CONNECT_TO")) route.connect_to.emplace_back(to);
  if (const char* ca = std::getenv("VEXO_TEST_CA_FILE")) route.ca_file = ca;
  vexo::set_http_route(std::move(route));
  vexo::shell::RunOptions options;
  options.update_timer = {std::chrono::milliseconds(300), std::chrono::milliseconds(700)};
  if (const char* limit = std::getenv("VEXO_TEST_UPDATE_START_LIMIT_MS"))
    options.update_start_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
  vexo::shell::run(argc, argv, options);
}
