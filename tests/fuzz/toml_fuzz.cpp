// The engine configuration loader: the shipped defaults with any bytes as the
// user's "config/local.toml", read and held against the schema.
#include <cstdint>

#include "engine/config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto root = fuzz_support::data_root();
  fuzz_support::write_input("root/config/local.toml", fuzz_support::text(data, size));
  (void)config::Config::load(root);
  return 0;
}
