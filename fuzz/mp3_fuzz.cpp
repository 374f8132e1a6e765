// Clips given to the MP3 decoder: anything opens or fails with a text, and decoding what opened
// ends without reading past the data.
#include <vector>

#include "fuzz_support.hpp"
#include "platform/audio/mp3_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexo::platform::audio::Mp3Decoder;
  auto decoder = Mp3Decoder::open(std::vector<unsigned char>(data, data + size));
  if (!decoder) {
    vexo::fuzz::check(!decoder.error().empty(), "a refused clip says why");
    return 0;
  }
  std::vector<float> out(4096);
  // A bound on the decoded length keeps a tiny input that claims hours of audio from stalling.
  for (int i = 0; i < 4096; ++i) {
    if ((*decoder)->read(out.data(), out.size()) == 0) break;
  }
  return 0;
}
