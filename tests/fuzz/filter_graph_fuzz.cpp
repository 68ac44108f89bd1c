// The layout filter graph built over a data root whose folder names are the
// input: ffmpeg's own graph parser must build the graph and hand the "ass"
// filter exactly the caption file and fonts folder that were given.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "engine/config.hpp"
#include "engine/reframe.hpp"
#include "engine/render.hpp"
#include "platform/files.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCaptions =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 64\nPlayResY: 64\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Sans,20\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:01.00,Default,Hi\n";

// The input as folder names under the scratch folder: split at "/", with the
// names a folder cannot have ("", ".", "..", longer than 255 bytes) dropped.
// Nothing when no name is left.
std::optional<fs::path> root_from(std::string_view text) {
  fs::path root = fuzz_support::scratch() / "roots";
  bool any = false;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    if (!name.empty() && name != "." && name != ".." && name.size() <= 255) {
      root /= std::string(name);
      any = true;
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (!any) return std::nullopt;
  return root;
}

std::string option(AVFilterContext* filter, const char* name) {
  uint8_t* value = nullptr;
  if (av_opt_get(filter, name, AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return "<unset>";
  std::string text(reinterpret_cast<const char*>(value));
  av_free(value);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1024) return 0;
  av_log_set_level(AV_LOG_QUIET);
  // A root that setup would refuse never reaches a graph: bytes that are not
  // UTF-8 and control characters (NUL cannot be in a name at all).
  const auto text = fuzz_support::text(data, size);
  if (!files::is_utf8(text)) return 0;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return 0;
  }
  const auto root = root_from(text);
  if (!root) return 0;
  std::error_code error;
  fs::create_directories(*root / "assets/fonts", error);
  if (error) return 0;  // too long for the file system, say
  const fs::path captions = *root / "work/_preview/still.ass";
  fs::create_directories(captions.parent_path(), error);
  if (error) return 0;
  fuzz_support::write_input(fs::relative(captions, fuzz_support::scratch()).string(), kCaptions);

  // Every graph form ends in the same subtitles filter; a moving crop adds
  // a quoted expression beside it.
  std::optional<reframe::LayoutDecision> decision;
  if (data[0] & 1) {
    reframe::LayoutDecision moving;
    moving.layout = reframe::LayoutKind::FaceFill;
    moving.crop = reframe::CropPath{"min(max(0\\,t*10)\\,100)", 608, 1080, 0, 0, true};
    moving.block_height = 1920;
    decision = moving;
  }
  const auto graph = render::layout_filter(*root, config::Config::defaults(), captions, decision);

  AVFilterGraph* parsed = avfilter_graph_alloc();
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  const int status = avfilter_graph_parse_ptr(parsed, graph.graph.c_str(), &inputs, &outputs, nullptr);
  std::string filename = "<no ass filter>", fontsdir;
  for (unsigned i = 0; status >= 0 && i < parsed->nb_filters; ++i) {
    if (std::string_view(parsed->filters[i]->filter->name) == "ass") {
      filename = option(parsed->filters[i], "filename");
      fontsdir = option(parsed->filters[i], "fontsdir");
    }
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  avfilter_graph_free(&parsed);
  fs::remove_all(fuzz_support::scratch() / "roots", error);

  if (status < 0) fuzz_support::fail("ffmpeg could not parse the graph");
  if (filename != files::path_text(captions)) fuzz_support::fail("the ass filter read another caption file");
  if (fontsdir != files::path_text(*root / config::Config::defaults().paths.fonts)) {
    fuzz_support::fail("the ass filter read another fonts folder");
  }
  return 0;
}
