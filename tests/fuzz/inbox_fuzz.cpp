// The inbox: "inbox.json" as the file reader takes it, and the same bytes as
// a portal answer to a sync.
#include <cstdint>

#include "app/account.hpp"
#include "app/inbox.hpp"
#include "engine/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

// The inbox decoded first, if there is one, also becomes the starting state for the sync, so one
// input can exercise merging into existing content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);
  auto file = strict_json::decode_text<inbox::Inbox>(text, inbox::read_inbox);
  if (file) {
    auto again = strict_json::decode_text<inbox::Inbox>(inbox::inbox_json(file.value()), inbox::read_inbox);
    if (!again || !(again.value() == file.value())) fuzz_support::fail("a saved inbox does not read back equal");
    (void)inbox::view_of(file.value(), 1000, false);
  }
  if (auto answer = strict_json::parse_answer(text, account::kAnswerLimits)) {
    // Text that is an answer but no inbox syncs into an empty one.
    inbox::Inbox box = file ? file.value() : inbox::Inbox{};
    inbox::apply_sync(box, *answer, 3, 1000);
    (void)strict_json::write_compact(inbox::view_json(inbox::view_of(box, 1000, false)));
    // Both tests come before the lookup because operator[] on a mutable JSON object would insert a
    // missing key, and on an array would throw.
    if (answer->is_object() && answer->contains("message")) (void)inbox::parse_msgs((*answer)["message"]);
  }
  return 0;
}
