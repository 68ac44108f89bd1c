// What setup and the system check read from outside: the data root's
// location file and the machine probe's answer.
#include <cstdint>

#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "engine/gpu.hpp"
#include "engine/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);
  (void)strict_json::decode_text<setup::Location>(text, setup::read_location_record);
  (void)syscheck::parse_probe(text);
  (void)gpu::parse_nvidia_answer(text);
  return 0;
}
