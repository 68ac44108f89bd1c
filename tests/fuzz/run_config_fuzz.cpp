// The run configuration round trip: a "config/local.toml" that loads, given
// to the run configuration writer, gives a file that loads again to the same
// configuration (what the load set back to a default stays so, without a
// further notice), so a run start never locks the user out.
#include <cstdint>

#include "app/batch.hpp"
#include "engine/config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto root = fuzz_support::data_root();
  fuzz_support::write_input("root/config/local.toml", fuzz_support::text(data, size));
  auto config = config::Config::load(root);
  if (!config) return 0;
  auto written = batch::write_run_config(root, config.value());
  if (!written) return 0;
  fuzz_support::write_input("root/config/local.toml", written->text);
  auto again = config::Config::load(root);
  if (!again) fuzz_support::fail("the written run configuration does not load");
  // A caption value set back to its default is written as the default: the
  // values read back equal, and the written file needs no repair.
  if (!again->notices.empty()) fuzz_support::fail("the written run configuration needs repairs");
  config::Config first = std::move(config).value();
  first.notices.clear();
  if (!(again.value() == first)) fuzz_support::fail("the written run configuration loads different values");
  return 0;
}
