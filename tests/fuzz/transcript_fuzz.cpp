// The transcript files the engine writes and the creator edits.
#include <cstdint>

#include "engine/strict_json.hpp"
#include "engine/transcript.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = transcript::parse(fuzz_support::text(data, size));
  // JSON has no form for NaN or infinity, so a transcript holding one is left out before the round
  // trip. The rest must parse again once written.
  if (!read || !transcript::all_finite(read.value())) return 0;
  if (!transcript::parse(strict_json::write_pretty(transcript::to_json(read.value())))) {
    fuzz_support::fail("a written transcript does not read back");
  }
  return 0;
}
