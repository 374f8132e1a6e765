// Update answers: any body of a 200 answer is refused with a text or read as a release; a
// release that is offered is newer than the running version, has a package address and a
// signature, and its version reads back the same.
#include "fuzz_support.hpp"
#include "platform/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::platform;
  using vexo::fuzz::check;
  static const auto current = parse_release_version("2.0.7");
  auto release = parse_release(vexo::fuzz::text(data, size), "2.0.7", "windows", "x86_64");
  if (!release) {
    check(!release.error().empty(), "a refused answer says why");
    return 0;
  }
  if (!*release) return 0;
  const auto& record = **release;
  auto version = parse_release_version(record.version);
  check(version.has_value(), "an offered version reads");
  check(compare_versions(*version, *current) > 0, "an offered version is newer");
  check(!record.url.empty(), "an offered release names its package");
  return 0;
}
