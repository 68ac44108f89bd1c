#include "engine/preview.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "engine/ffcmd.hpp"
#include "engine/probe.hpp"
#include "engine/progress.hpp"
#include "engine/render.hpp"
#include "engine/snap.hpp"
#include "engine/subtitle.hpp"
#include "engine/transcript.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace preview {

namespace {

// Five words, a quarter second each, fully confident.
transcript::Transcript sample_transcript() {
  transcript::Transcript t;
  t.language = "en";
  t.language_probability = 1.0;
  t.duration = 2.0;
  transcript::Segment segment;
  segment.id = 0;
  segment.start = 0;
  segment.end = 1.25;
  const char* const words[] = {"Your", "words", "look", "like", "this"};
  for (int i = 0; i < 5; ++i) {
    segment.words.push_back(transcript::Word{i * 0.25, (i + 1) * 0.25, words[i], 1.0});
    segment.text += (i ? " " : "") + std::string(words[i]);
  }
  t.segments.push_back(std::move(segment));
  return t;
}

void shift_crop(std::optional<reframe::CropPath>& crop, double offset) {
  if (crop && crop->expression) crop->expression = shift_time(*crop->expression, offset);
}

// The moment lies past the clip's last picture.
result::Failure no_picture_at(double seconds) {
  return result::fail("the clip has no picture at " + ffcmd::seconds_arg(seconds) + " s: its video ends earlier");
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The working folder and its file names are fixed: one still at a time.
std::mutex& still_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

double excerpt_start(double duration) { return std::min(std::max(duration - 9, 0.0), std::max(0.35 * duration, 0.0)); }

std::string shift_time(std::string_view expression, double offset) {
  const std::string replacement = "(t+" + ffcmd::seconds_arg(offset) + ")";
  std::string out;
  for (size_t i = 0; i < expression.size(); ++i) {
    const bool alone = expression[i] == 't' && (i == 0 || !name_char(expression[i - 1])) &&
                       (i + 1 == expression.size() || !name_char(expression[i + 1]));
    if (alone) {
      out += replacement;
    } else {
      out.push_back(expression[i]);
    }
  }
  return out;
}

result::Status render_frame(const fs::path& root, const config::Config& config, const fs::path& input,
                            double input_seek, double output_seek, const fs::path& captions, const fs::path& output,
                            const std::optional<reframe::LayoutDecision>& decision) {
  // The frames between the two moments are decoded but never filtered.
  const render::FilterGraph graph =
      render::from_moment(render::layout_filter(root, config, captions, decision), output_seek);
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error",
                                   "-ss", ffcmd::seconds_arg(input_seek), "-i", ffcmd::arg_path(input)};
  if (graph.complex) {
    args.insert(args.end(), {"-filter_complex", graph.graph, "-map", "[v]"});
  } else {
    args.insert(args.end(), {"-vf", graph.graph, "-map", "0:v:0"});
  }
  // "-update 1": the image writer takes the name as it is; it would read a
  // "%" in it (in the data root, say) as a frame-number pattern.
  args.insert(args.end(), {"-frames:v", "1", "-q:v", "2", "-update", "1", ffcmd::arg_path(output)});
  // A picture left under this name must not pass for the new one.
  if (auto removed = files::remove_file(output); !removed.empty()) return result::fail(removed);
  auto run = ffcmd::run_tool(ffcmd::ffmpeg_path(), args);
  if (!run) return run.failure();
  // A moment past the clip's last picture leaves ffmpeg nothing to encode, and
  // it still exits with 0. That is answered as an error rather than a still
  // of some other moment: the caller chose the moment, and a still of another
  // one would show what the clip does not look like there.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(output, ec) || std::filesystem::file_size(output, ec) == 0 || ec) {
    files::remove_file(output);
    return no_picture_at(input_seek + output_seek);
  }
  return result::success();
}

result::Result<PreviewStill> render_still(const fs::path& root, const config::Config& config, const fs::path& clip,
                                          double t, const fs::path& output, std::optional<GivenVision> given,
                                          std::optional<probe::MediaInfo> probed) {
  std::lock_guard one_at_a_time(still_lock());
  const auto began = std::chrono::steady_clock::now();
  progress::reset();

  const fs::path work = config.work_dir(root) / "_preview";
  if (auto made = util::create_dir(work); !made) return made.failure();
  if (output.has_parent_path()) {
    if (auto made = util::create_dir(output.parent_path()); !made) return made.failure();
  }
  result::Result<probe::MediaInfo> media = probed ? result::Result<probe::MediaInfo>(std::move(*probed))
                                                  : probe::probe_media(clip);
  if (!media) return media.failure();

  vision::Vision record;
  // The graph's frame times start at t, the record's at its origin; a moving
  // crop's expression (in record time) is shifted by the difference.
  double offset = 0;
  if (given) {
    record = std::move(given->record);
    offset = t - given->origin;
  } else {
    progress::begin_stage(0.0, 0.7, "Finding your face and the game");
    // The six seconds from t, sampled straight from the clip at its own size:
    // the same pictures an excerpt cut there would give, without encoding one.
    auto analysed = vision::run_vision(root, config, clip, work, work / "vision.json",
                                       vision::Sampling{t, 6.0, true});
    // Past the last picture there is nothing to analyse: said plainly rather
    // than as the frame sampler's failure.
    if (!analysed && analysed.error() == vision::kNoPictures) return no_picture_at(t);
    if (!analysed) return analysed.failure();
    record = std::move(analysed).value();
  }

  config::Config snapped = config;
  if (config.layout.cam_box) {
    snapped.layout.cam_box = snap::snap_config_box(clip, *media, *config.layout.cam_box);
  } else {
    snap::mark_webcam_frame(clip, *media, record);
  }
  reframe::LayoutDecision decision = reframe::decide_layout(snapped, *media, record);

  progress::begin_stage(0.7, 1.0, "Rendering one frame");
  const fs::path captions = work / "still.ass";
  auto written = subtitle::write_ass(config, sample_transcript(),
                                     subtitle::Placement{decision.caption_align, decision.caption_margin}, 0.0, {},
                                     captions);
  if (!written) return written.failure();

  if (offset != 0) {
    shift_crop(decision.crop, offset);
    shift_crop(decision.cam_crop, offset);
    shift_crop(decision.game_crop, offset);
  }
  if (auto rendered = render_frame(root, config, clip, t, 0.3, captions, output, decision); !rendered) {
    return rendered.failure();
  }

  PreviewStill still;
  still.output = files::path_text(output);
  still.layout = std::string(reframe::kind_name(decision.layout));
  still.reason = decision.reason;
  still.caption_reason = decision.caption_reason;
  still.scene = std::string(reframe::kind_name(decision.scene));
  still.words = written->words;
  still.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return still;
}

}  // namespace preview
