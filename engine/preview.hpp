// The one-frame preview of a clip's vertical layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/probe.hpp"
#include "engine/reframe.hpp"
#include "base/result.hpp"
#include "engine/vision.hpp"

namespace preview {

// Where in a clip of `duration` seconds the preview's excerpt (and its still)
// begins: at 35% of the clip, never later than 9 seconds before its end.
double excerpt_start(double duration);

// What a still shows and how it was decided.
struct PreviewStill {
  std::string output;
  std::string layout;
  std::string reason;
  std::string caption_reason;
  std::optional<std::string> scene;
  uint64_t words = 0;   // sample caption words placed
  double seconds = 0;   // time the call took
};

// The vision record handed to the still, and the clip time at which the
// record's time 0 lies (its samples count from there).
struct GivenVision {
  vision::Vision record;
  double origin = 0;
};

// Renders one JPEG of the clip at `t` seconds as the made clip would show
// it: the layout decided from the given record (else from the 6 s from `t`
// sampled and analysed here), the configured camera box snapped to the picture's edges
// and five sample caption words. Progress: "Finding your face and the game"
// (0 to 0.7, only without a record), then "Rendering one frame" (0.7 to 1).
// Stills are made one at a time: they share one working folder. `probed` is
// the clip's media information when the caller has just probed it (each
// ffprobe start costs a noticeable share of a still); without it the clip is
// probed here.
result::Result<PreviewStill> render_still(const std::filesystem::path& root, const config::Config& config,
                                          const std::filesystem::path& clip, double t,
                                          const std::filesystem::path& output, std::optional<GivenVision> given,
                                          std::optional<probe::MediaInfo> probed = std::nullopt);

// One frame of `input` into `output`: seek to `input_seek`, skip
// `output_seek` more, compose the decision's layout with the captions. When
// the input has no picture at that moment nothing is written and the answer
// is the error "the clip has no picture at {seconds} s: its video ends
// earlier"; the output name is taken literally, "%" included.
result::Status render_frame(const std::filesystem::path& root, const config::Config& config,
                            const std::filesystem::path& input, double input_seek, double output_seek,
                            const std::filesystem::path& captions, const std::filesystem::path& output,
                            const std::optional<reframe::LayoutDecision>& decision);

// A crop expression of the frame time `t` with every `t` replaced by
// `(t+offset)`, so a graph whose frame times start elsewhere than the
// record's evaluates it at the same moment of the clip.
std::string shift_time(std::string_view expression, double offset);

}  // namespace preview
