// Layout filter graphs: a layout decision turned into the ffmpeg video
// filter graph that composes the vertical picture from the landscape source
// on every frame and burns in the captions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/reframe.hpp"

namespace render {

struct FilterGraph {
  std::string graph;
  // true: a labelled graph for "-filter_complex" whose output pad is "[v]";
  // false: a plain chain for "-vf" on the first video stream.
  bool complex = false;
};

// The whole graph for the decision (or, without one, a centred crop of the
// output's aspect), ending in the "ass" filter over `captions`. The fonts
// folder of the configuration is handed to libass when it exists.
FilterGraph layout_filter(const std::filesystem::path& root, const config::Config& config,
                          const std::filesystem::path& captions, const std::optional<reframe::LayoutDecision>& decision);

// The graph fed only the frames from `seconds` on (their times unchanged):
// the frame an output seek of `seconds` gives, without filtering each frame
// the seek then drops. A trim before the graph picks exactly the frames the
// trim of an output seek picks after it, as no layout graph moves a frame's
// time. `seconds` to the millisecond.
FilterGraph from_moment(FilterGraph graph, double seconds);

// The piece that fits one cropped area of "[0:v]" into a w × h box: scaled
// straight when the shapes differ by under 2 %, otherwise fitted over a
// blurred, enlarged copy of itself. Ends with the pad "[label];".
std::string scale_split(const reframe::CropPath& crop, uint32_t w, uint32_t h, std::string_view label,
                        uint32_t blur);

// The crop filter of a crop; a moving crop's left edge is its expression.
std::string crop_filter(const reframe::CropPath& crop);

}  // namespace render
