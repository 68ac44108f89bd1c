// The strict JSON reader, the bounded answer reader and the conversion
// between them: no crash, and what one reads the other agrees to.
#include <cstdint>

#include "engine/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace sj = strict_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);
  auto parsed = sj::parse(text);
  if (parsed) (void)sj::found_text(parsed.value());

  const sj::Limits limits{128, 20'000};
  if (auto answer = sj::parse_answer(text, limits)) {
    (void)sj::write_compact(*answer);
    auto converted = sj::from_nlohmann(*answer);
    // Text the strict reader takes has no repeated key that the answer
    // reader would have merged, so both see the same value when it converts.
    if (parsed && converted && sj::found_text(parsed.value()) != sj::found_text(converted.value())) {
      fuzz_support::fail("the two readers disagree on the kind of the value");
    }
  }
  return 0;
}
