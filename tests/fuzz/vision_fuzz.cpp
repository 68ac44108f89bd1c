// The vision record the sidecar writes: read, and what reads is written and
// read back with the same shape.
#include <cstdint>

#include "engine/strict_json.hpp"
#include "engine/vision.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = vision::parse_vision(fuzz_support::text(data, size));
  if (!record) return 0;
  auto again = vision::parse_vision(strict_json::write_compact(vision::to_json(record.value())));
  if (!again) fuzz_support::fail("a written record does not read back");
  if (again->samples.size() != record->samples.size() || again->motion_grid.size() != record->motion_grid.size()) {
    fuzz_support::fail("a written record reads back with another shape");
  }
  (void)vision::window(std::move(record).value(), 0, 0.5, 3);
  return 0;
}
