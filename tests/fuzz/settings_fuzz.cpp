// The settings file: any bytes read or refused, and what reads writes back
// into a file that reads again.
#include <cstdint>

#include "app/state.hpp"
#include "engine/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = state::Settings::from_json(fuzz_support::text(data, size));
  if (!settings) return 0;
  settings->normalize();
  const std::string written = strict_json::write_pretty(settings->to_json());
  if (!state::Settings::from_json(written)) fuzz_support::fail("written settings do not read back");
  return 0;
}
