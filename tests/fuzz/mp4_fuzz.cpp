// The in-process MP4 box reader, given any bytes as a clip file.
#include <cstdint>

#include "engine/probe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto video = probe::read_mp4_video(fuzz_support::write_input("clip.mp4", fuzz_support::text(data, size)));
  if (video && video->samples == 0) fuzz_support::fail("a video track without samples was answered");
  return 0;
}
