// native-audio.json: the reader refuses or accepts, never crashes; what it accepts writes out as
// a file that reads back to the same choice and writes back byte-identical.
#include "fuzz_support.hpp"
#include "native_tts/controller.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::native_tts;
  auto settings = parse_native_audio_settings(vexo::fuzz::text(data, size));
  if (!settings) return 0;
  auto written = serialize_native_audio_settings(*settings);
  vexo::fuzz::check(written.has_value(), "accepted settings can be written");
  auto reread = parse_native_audio_settings(*written);
  vexo::fuzz::check(reread.has_value(), "written settings read back");
  vexo::fuzz::check(*reread == *settings, "same device after a round trip");
  auto rewritten = serialize_native_audio_settings(*reread);
  vexo::fuzz::check(rewritten.has_value() && *rewritten == *written, "writing again gives the same bytes");
  return 0;
}
