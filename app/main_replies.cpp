// The records the commands answer, as the page reads them.
#include "app/main.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <cctype>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "app/batch.hpp"
#include "app/clips.hpp"
#include "app/framing.hpp"
#include "app/account.hpp"
#include "app/inbox.hpp"
#include "app/history.hpp"
#include "app/jobs.hpp"
#include "app/runtime.hpp"
#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "app/updater.hpp"
#include "app/state.hpp"
#include "engine/caption_fit.hpp"
#include "engine/config.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/fonts.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace sj = strict_json;

namespace main {

// An absent box becomes JSON null rather than an empty array, so the page can tell "no box" from a
// box with values. The numbers of a present box keep their stored order.
nlohmann::ordered_json box_json(const std::optional<Box>& box) {
  if (!box) return nullptr;
  auto out = nlohmann::ordered_json::array();
  for (double v : *box) out.push_back(sj::real(v));
  return out;
}

namespace {
// Keeps the key in the reply even when there is no text: the value is null then, while an empty
// string stays an empty string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}
}  // namespace

nlohmann::ordered_json to_json(const StartRunResult& r) {
  nlohmann::ordered_json j;
  j["started"] = r.started;
  // Filled when start_run turns a batch back for lack of space; started is then false and parts is
  // 0. A run that did start carries null here.
  j["space"] = optional_text(r.space);
  j["parts"] = r.parts;
  return j;
}

nlohmann::ordered_json to_json(const FrameProxyResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["width"] = r.width;
  j["height"] = r.height;
  return j;
}

nlohmann::ordered_json to_json(const PreviewProgressView& r) {
  nlohmann::ordered_json j;
  j["running"] = r.running;
  j["fraction"] = sj::real(r.fraction);
  j["step"] = r.step;
  j["elapsed"] = sj::real(r.elapsed);
  return j;
}

nlohmann::ordered_json to_json(const AutoFrameResult& r) {
  nlohmann::ordered_json j;
  // Each of the four boxes is null on its own, so one may be missing while the others are present.
  j["cam"] = box_json(r.cam);
  j["game"] = box_json(r.game);
  j["layout"] = r.layout;
  j["scene"] = optional_text(r.scene);
  j["drawn_used"] = r.drawn_used;
  j["used_cam"] = box_json(r.used_cam);
  j["used_game"] = box_json(r.used_game);
  j["cam_height"] = r.cam_height;
  j["cam_panel"] = r.cam_panel;
  j["block_y"] = r.block_y;
  j["block_height"] = r.block_height;
  j["background"] = r.background;
  j["caption_align"] = r.caption_align;
  j["caption_margin"] = r.caption_margin;
  // Made an object up front: with no entries in caption_at the page gets {} instead of the null
  // that an untouched JSON value would give.
  auto at = nlohmann::ordered_json::object();
  for (const auto& [key, value] : r.caption_at) at[key] = {value[0], value[1]};
  j["caption_at"] = std::move(at);
  return j;
}

nlohmann::ordered_json to_json(const SaveFrameResult& r) {
  nlohmann::ordered_json j;
  j["warning"] = optional_text(r.warning);
  j["layout_ref"] = r.layout_ref;
  return j;
}

nlohmann::ordered_json to_json(const ClipList& r) {
  nlohmann::ordered_json j;
  // Set before the loop so that an empty list is answered as [] and not as a missing key.
  j["clips"] = nlohmann::ordered_json::array();
  for (const auto& clip : r.clips) j["clips"].push_back(clip);
  j["truncated"] = r.truncated;
  return j;
}

nlohmann::ordered_json to_json(const OutputGeometry& g) {
  nlohmann::ordered_json j;
  j["out_w"] = g.out_w;
  j["out_h"] = g.out_h;
  j["cam_fraction"] = sj::real(g.cam_fraction);
  // The caption style's numbers, for the page's sample caption.
  const caption_fit::StyleNumbers& numbers = caption_fit::style_numbers();
  // Every inner pair starts with a string, which makes the JSON library build an object. A single
  // entry without a string key would turn the whole value into an array of arrays.
  j["caption_style"] = {{"side_margin", numbers.side_margin},
                        {"safe_margin", numbers.safe_margin},
                        {"outline", numbers.outline},
                        {"shadow", numbers.shadow},
                        {"pop_scale", numbers.pop_scale}};
  return j;
}

}  // namespace main
