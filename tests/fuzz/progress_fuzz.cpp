// The engine program's output lines as the run reads them: progress lines
// ("@progress 0.5<TAB>step") and log lines, then the status built from them.
#include <cstdint>

#include "app/jobs.hpp"
#include "engine/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz_support::text(data, size);
  jobs::JobState state;
  state.running = true;
  state.total = 3;
  const auto start = jobs::Clock::now();
  auto now = start;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    jobs::handle_line(state, rest.substr(0, end), now);
    now += std::chrono::seconds(1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto status = jobs::status(state, now);
  if (!(status.fraction >= 0 && status.fraction <= 1)) fuzz_support::fail("the run fraction left 0 to 1");
  // The engine's text may hold any bytes; the reply form writes them as U+FFFD.
  (void)strict_json::write_compact(jobs::to_json(status));
  return 0;
}
