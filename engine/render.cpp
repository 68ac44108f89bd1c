/*
 * Turns a layout decision into the text of an ffmpeg filter graph, without running ffmpeg.
 * layout_filter picks one of four shapes: a webcam band stacked on the gameplay, a block over a
 * background, one crop filling the output, or a plain centred chain when there is no usable crop.
 * Bracketed labels join the pieces, and the captions are burned in last so that they lie over the
 * finished picture. from_moment rewrites a finished graph and depends on the labelled shapes
 * spelling their input "[0:v]".
 */
#include "engine/render.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "engine/ffcmd.hpp"

namespace render {

namespace {

using std::to_string;

// The largest even number not above v.
uint64_t even_down(uint64_t v) { return v & ~uint64_t{1}; }

// The blurred fills work on a small copy whose longer side is 160 and whose
// shorter side is even and at least 2 B + 8, so the box blur always fits.
std::pair<uint64_t, uint64_t> working_size(uint32_t w, uint32_t h, uint32_t blur) {
  // A 1080 × 608 box gives 160 × 90, as 608 * 160 / 1080 is 90 in whole numbers. With a blur of
  // 10, a 1080 × 100 box would come out 14 high, so the floor of 28 applies instead.
  const uint64_t least = 2 * uint64_t{blur} + 8;
  if (w < h) return {std::max(even_down(uint64_t{w} * 160 / h), least), 160};
  return {160, std::max(even_down(uint64_t{h} * 160 / std::max<uint64_t>(w, 1)), least)};
}

// The box blur's parameters. ffmpeg refuses a radius above half a plane's
// shorter side, and the chroma planes of 4:2:0 video are half the size: on a
// thin working copy the chroma radius is lowered to what fits.
std::string box_blur(uint64_t short_side, uint32_t blur) {
  std::string text = "boxblur=" + to_string(blur) + ":2";
  // For a blur of 10, a shorter side of 28 allows a chroma radius of 7, so ":7:2" is added; at 90
  // the limit is 22 and the chroma planes simply take the luma radius.
  const uint64_t chroma_fits = (short_side + 1) / 2 / 2;
  if (chroma_fits < blur) text += ":" + to_string(chroma_fits) + ":2";
  return text;
}

// The blurred, darkened fill for a w × h box.
std::string blurred_fill(uint32_t w, uint32_t h, uint32_t blur) {
  const auto [sw, sh] = working_size(w, h, blur);
  return "scale=" + to_string(sw) + ":" + to_string(sh) + ":force_original_aspect_ratio=increase,crop=" +
         to_string(sw) + ":" + to_string(sh) + "," + box_blur(std::min(sw, sh), blur) +
         ",eq=brightness=-0.12:saturation=0.9,scale=" + to_string(w) + ":" + to_string(h) + ":flags=bilinear";
}

std::string subtitles_filter(const std::filesystem::path& root, const config::Config& config,
                             const std::filesystem::path& captions) {
  std::string s = "ass=" + ffcmd::filter_path(captions);
  const std::filesystem::path fonts = root / config.paths.fonts;
  std::error_code ec;
  // A missing folder or a failed lookup leaves fontsdir out; the error_code form reports the
  // failure without throwing.
  if (std::filesystem::status(fonts, ec).type() != std::filesystem::file_type::not_found && !ec) {
    s += ":fontsdir=" + ffcmd::filter_path(fonts);
  }
  return s;
}

uint32_t blur_strength(const config::Config& config) { return std::max<uint32_t>(config.layout.cam_fill_blur / 2, 2); }

}  // namespace

std::string crop_filter(const reframe::CropPath& crop) {
  const std::string size = "crop=" + to_string(crop.w) + ":" + to_string(crop.h) + ":";
  if (crop.expression) return size + "'" + *crop.expression + "':" + to_string(crop.y);
  return size + to_string(crop.x) + ":" + to_string(crop.y);
}

std::string scale_split(const reframe::CropPath& crop, uint32_t w, uint32_t h, std::string_view label_view,
                        uint32_t blur) {
  const std::string label(label_view);
  const double crop_aspect = static_cast<double>(crop.w) / static_cast<double>(std::max<uint32_t>(crop.h, 1));
  const double box_aspect = static_cast<double>(w) / static_cast<double>(std::max<uint32_t>(h, 1));
  const double ratio = crop_aspect / box_aspect;
  const std::string cut = crop_filter(crop);
  const std::string size = to_string(w) + ":" + to_string(h);
  // A 608 × 1080 crop in a 1080 × 1920 box has a ratio of 1.001 and is scaled straight; a square
  // crop there has 1.78 and goes over the blurred fill.
  if (std::abs(ratio - 1.0) < 0.02) {
    return "[0:v]" + cut + ",scale=" + size + ":flags=lanczos,setsar=1[" + label + "];";
  }
  // A labelled pad can be read once, so the crop is split for background and foreground. The inner
  // pad names are built from the label, so two pieces in one graph need different labels.
  return "[0:v]" + cut + ",split=2[" + label + "a][" + label + "b];[" + label + "a]" + blurred_fill(w, h, blur) +
         ",setsar=1[" + label + "bg];[" + label + "b]scale=" + size +
         ":force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos,setsar=1[" + label + "fg];[" +
         label + "bg][" + label + "fg]overlay=(W-w)/2:(H-h)/2[" + label + "];";
}

FilterGraph layout_filter(const std::filesystem::path& root, const config::Config& config,
                          const std::filesystem::path& captions,
                          const std::optional<reframe::LayoutDecision>& decision) {
  const uint32_t W = config.render.width;
  const uint32_t H = config.render.height;
  const std::string S = subtitles_filter(root, config, captions);
  const uint32_t blur = blur_strength(config);

  if (decision && decision->layout == reframe::LayoutKind::CamGameSplit && decision->cam_crop &&
      decision->game_crop) {
    const reframe::LayoutDecision& d = *decision;
    const std::string band_size = to_string(W) + ":" + to_string(d.cam_height);
    std::string band;
    if (d.cam_panel == "stretch") {
      band = "[0:v]" + crop_filter(*d.cam_crop) + ",scale=" + band_size + ":flags=lanczos,setsar=1[band];";
    } else {
      // A panel value other than "stretch" or "fill_dark" takes the blurred gameplay as its fill.
      // The dark fill is also made from the input, so its frames carry the source's times.
      std::string fill;
      if (d.cam_panel == "fill_dark") {
        fill = "[0:v]scale=16:16:flags=neighbor,drawbox=c=0x0d0d12:t=fill,scale=" + band_size +
               ":flags=neighbor,setsar=1[fill];";
      } else {
        fill = "[0:v]" + crop_filter(*d.game_crop) + "," + blurred_fill(W, d.cam_height, blur) + ",setsar=1[fill];";
      }
      band = fill + "[0:v]" + crop_filter(*d.cam_crop) + ",scale=" + band_size +
             ":force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos,setsar=1[camfg];"
             "[fill][camfg]overlay=(W-w)/2:(H-h)/2[band];";
    }
    const std::string game = scale_split(*d.game_crop, W, d.game_height, "game", blur);
    return {band + game + "[band][game]vstack=inputs=2[stacked];[stacked]" + S + "[v]", true};
  }

  if (decision && decision->crop) {
    const reframe::LayoutDecision& d = *decision;
    if (d.block_height < H || d.block_y != 0) {
      const std::string full = to_string(W) + ":" + to_string(H);
      const std::string background =
          d.background == "black"
              ? "[0:v]scale=16:16:flags=neighbor,drawbox=c=black:t=fill,scale=" + full + ":flags=neighbor,setsar=1[bg];"
              : "[0:v]scale=240:426:force_original_aspect_ratio=increase,crop=240:426,boxblur=12:2,"
                "eq=brightness=-0.10:saturation=0.85,scale=" + full + ":flags=bilinear,setsar=1[bg];";
      return {background + "[0:v]" + crop_filter(*d.crop) + ",scale=" + to_string(W) + ":" +
                  to_string(d.block_height) + ":flags=lanczos,setsar=1[fg];[bg][fg]overlay=0:" +
                  to_string(d.block_y) + "[composed];[composed]" + S + "[v]",
              true};
    }
    return {scale_split(*d.crop, W, H, "main", blur) + "[main]" + S + "[v]", true};
  }

  const std::string w = to_string(W);
  const std::string h = to_string(H);
  // A 1920 × 1080 source and a 1080 × 1920 output give a crop about 607 wide and 1080 high, which
  // ffmpeg centres when no position is given. The escaped commas belong to min() and must not end
  // the filter.
  return {"crop='min(iw\\,ih*" + w + "/" + h + ")':'min(ih\\,iw*" + h + "/" + w + ")',scale=" + w + ":" + h +
              ":flags=lanczos,setsar=1," + S,
          false};
}

FilterGraph from_moment(FilterGraph graph, double seconds) {
  const std::string start = "trim=start=" + ffcmd::seconds_arg(seconds);
  if (!graph.complex) {
    // trim drops the earlier frames but keeps the times of the rest, so the captions still follow
    // the source's clock.
    graph.graph = start + "," + graph.graph;
    return graph;
  }
  // Every use of the input becomes one branch of a split of the trimmed
  // input. A path in the graph has its brackets escaped (filter_path), so
  // "[0:v]" stands only for the input.
  constexpr std::string_view kInput = "[0:v]";
  std::string body;
  std::string branches;
  size_t uses = 0;
  size_t from = 0;
  // With two uses, "[0:v]A;[0:v]B" becomes "[0:v]trim=start=…,split=2[in0][in1];[in0]A;[in1]B". A
  // single use needs no split: the trim then ends directly in "[in0]".
  for (size_t at; (at = graph.graph.find(kInput, from)) != std::string::npos; from = at + kInput.size()) {
    const std::string label = "[in" + std::to_string(uses++) + "]";
    body += graph.graph.substr(from, at - from) + label;
    branches += label;
  }
  if (uses == 0) return graph;
  body += graph.graph.substr(from);
  const std::string head = std::string(kInput) + start + (uses > 1 ? ",split=" + std::to_string(uses) : "");
  graph.graph = head + branches + ";" + body;
  return graph;
}

}  // namespace render
