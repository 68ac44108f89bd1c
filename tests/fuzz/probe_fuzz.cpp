// ffprobe's JSON output as the media probe reads it.
#include <cstdint>

#include "engine/probe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);
  (void)probe::read_probe_output("/clips/clip.mp4", text);
  (void)probe::frame_rate(text);
  return 0;
}
