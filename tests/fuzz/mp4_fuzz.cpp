// The in-process MP4 box readers, given any bytes as a clip file.
#include <cstdint>

#include "engine/probe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto clip = fuzz_support::write_input("clip.mp4", fuzz_support::text(data, size));
  auto video = probe::read_mp4_video(clip);
  if (video && video->samples == 0) fuzz_support::fail("a video track without samples was answered");
  // The media read of the same boxes answers only with a picture size.
  auto media = probe::read_mp4_media(clip);
  if (media && (media->width == 0 || media->height == 0)) fuzz_support::fail("media without a picture size");
  return 0;
}
