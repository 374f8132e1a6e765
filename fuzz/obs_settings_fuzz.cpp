// obs-settings.json: the reader refuses or accepts, never crashes; what it accepts writes out as
// a file that reads back to the same settings and writes back byte-identical.
#include "fuzz_support.hpp"
#include "obs/obs_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::obs;
  auto settings = parse_obs_settings(vexo::fuzz::text(data, size));
  if (!settings) return 0;
  (void)validate_obs_settings(*settings);
  auto written = serialize_obs_settings(*settings);
  vexo::fuzz::check(written.has_value(), "accepted settings can be written");
  auto reread = parse_obs_settings(*written);
  vexo::fuzz::check(reread.has_value(), "written settings read back");
  vexo::fuzz::check(*reread == *settings, "same settings after a round trip");
  auto rewritten = serialize_obs_settings(*reread);
  vexo::fuzz::check(rewritten.has_value() && *rewritten == *written, "writing again gives the same bytes");
  return 0;
}
