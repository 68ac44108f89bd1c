// A clip's work files as the clip listing and the history read them:
// manifest.json (outputs, hooks, variants) and probe.json beside it.
#include <cstdint>

#include "app/history.hpp"
#include "engine/util.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);
  // The readers' own entry: from a file, refusing repeated keys.
  auto manifest = history::read_json(fuzz_support::write_input("manifest.json", text));
  if (!manifest) return 0;
  (void)history::manifest_outputs(*manifest);
  (void)history::variant_count(*manifest);
  if (const auto* hooks = manifest->find("hooks"); hooks && hooks->kind == strict_json::Kind::Array) {
    (void)history::hook_titles(hooks->items);
  }
  (void)util::media_fields(true, manifest->find("source"), manifest->find("media"));
  (void)util::media_fields(false, nullptr, &*manifest);
  return 0;
}
