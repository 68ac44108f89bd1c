#include "app/history.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

sj::Value json(std::string_view text) {
  auto v = sj::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : sj::Value{};
}

const char* kTranscript = R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en",
  "language_probability":1,"duration":3,"segments":[{"id":0,"start":0,"end":1,"text":"%s","avg_logprob":0,
  "no_speech_prob":0,"words":[]}]})";

std::string transcript_text(const char* text) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, kTranscript, text);
  return buffer;
}

}  // namespace

TEST(ClipDir, RefusesAnythingButOnePlainSlug) {
  support::Scratch root;
  root.write("work/a.b/manifest.json", "{}");
  root.write("work/clip_v2/manifest.json", "{}");
  const std::string nul("a\0b", 3);
  for (std::string slug : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                           std::string("a/b"), std::string("a\\b"), std::string("c:x"), std::string("a..b"),
                           std::string("a,b"), nul, std::string("a\nb"), std::string("Clip"), std::string("-")}) {
    auto dir = history::clip_dir(root.path(), slug);
    if (slug == "-") {  // a valid slug that is simply not made
      EXPECT_EQ(dir.error(), "that clip has not been made yet");
      continue;
    }
    ASSERT_FALSE(dir.ok()) << slug;
    EXPECT_EQ(dir.error(), "bad clip id") << slug;
  }
  EXPECT_EQ(*history::clip_dir(root.path(), "a.b"), root / "work" / "a.b");
  EXPECT_EQ(*history::clip_dir(root.path(), "clip_v2"), root / "work" / "clip_v2");
}

TEST(ClipDir, NeedsAManifestAndAReadableConfiguration) {
  support::Scratch root;
  fs::create_directories(root / "work" / "clip");
  EXPECT_EQ(history::clip_dir(root.path(), "clip").error(), "that clip has not been made yet");
  root.write("work/clip/manifest.json", "not json");
  EXPECT_TRUE(history::clip_dir(root.path(), "clip").ok());  // content is not read here

  root.write("config/local.toml", "[paths]\nwork = \"made\"\n");
  EXPECT_EQ(history::clip_dir(root.path(), "clip").error(), "that clip has not been made yet");
  root.write("made/clip/manifest.json", "{}");
  EXPECT_EQ(*history::clip_dir(root.path(), "clip"), root / "made" / "clip");

  root.write("config/local.toml", "[paths\n");
  auto broken = history::clip_dir(root.path(), "clip");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("parsing ", 0), 0u) << broken.error();
}

TEST(Manifest, OutputsFallBackToOutput) {
  struct Case {
    const char* manifest;
    std::vector<std::string> outputs;
  } cases[] = {
      {R"({"outputs":[],"output":"/o/a.mp4"})", {"/o/a.mp4"}},
      {R"({"outputs":[5,"/o/b.mp4"],"output":"/o/a.mp4"})", {"/o/b.mp4"}},
      {R"({"outputs":"/o/c.mp4","output":"/o/a.mp4"})", {"/o/a.mp4"}},
      {R"({"outputs":[null],"output":7})", {}},
      {R"({})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(history::manifest_outputs(json(c.manifest)), c.outputs) << c.manifest;
}

TEST(Manifest, HookTitlesAndVariantCount) {
  auto hooks = json(R"([{"title":"one"},{},{"title":3},"bare",{"title":"two"}])");
  EXPECT_EQ(history::hook_titles(hooks.items), (std::vector<std::string>{"one", "two"}));

  struct Case {
    const char* manifest;
    uint64_t variants;
  } cases[] = {{R"({"outputs":[]})", 1}, {R"({"outputs":[null,"a","b"]})", 3}, {R"({})", 1}, {R"({"outputs":{}})", 1}};
  for (const Case& c : cases) EXPECT_EQ(history::variant_count(json(c.manifest)), c.variants) << c.manifest;
}

TEST(Manifest, ReadJsonRefusesRepeatedKeysAndTrailingText) {
  support::Scratch dir;
  EXPECT_TRUE(history::read_json(dir.write("a.json", R"({"a":{"b":1}})")));
  EXPECT_FALSE(history::read_json(dir.write("b.json", R"({"a":{"b":1,"b":2}})")));
  EXPECT_FALSE(history::read_json(dir.write("c.json", R"({"a":1} x)")));
  EXPECT_FALSE(history::read_json(dir / "missing.json"));
}

TEST(ClipSource, SourceAndVariantsOrTheReason) {
  support::Scratch root;
  const fs::path source = root.write("clips/game.mp4", "video");
  root.write("work/made/manifest.json",
             R"({"clip":")" + source.string() + R"(","outputs":["/o/made_9x16.mp4","/o/made_v2_9x16.mp4"]})");
  auto found = history::clip_source(root.path(), "made");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->source, source);
  EXPECT_EQ(found->variants, 2u);

  root.write("work/moved/manifest.json", R"({"clip":"/nowhere/game.mp4"})");
  root.write("work/nosource/manifest.json", R"({"clip":""})");
  root.write("work/garbled/manifest.json", "{");
  EXPECT_EQ(history::clip_source(root.path(), "moved").error(), "the original clip has moved or been deleted");
  EXPECT_EQ(history::clip_source(root.path(), "nosource").error(), "the original clip has moved or been deleted");
  EXPECT_EQ(history::clip_source(root.path(), "garbled").error(), "unreadable manifest");
  EXPECT_EQ(history::clip_source(root.path(), "../work").error(), "bad clip id");
}

TEST(LoadTranscript, FirstPresentFileDecides) {
  support::Scratch dir;
  EXPECT_EQ(history::load_transcript(dir.path()).error(), "no transcript for that clip");

  dir.write("transcript.json", transcript_text("plain"));
  auto plain = history::load_transcript(dir.path());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->edited);
  EXPECT_EQ(plain->transcript.segments[0].text, "plain");

  dir.write("transcript_corrected.json", transcript_text("corrected"));
  EXPECT_EQ(history::load_transcript(dir.path())->transcript.segments[0].text, "corrected");

  dir.write("transcript_edited.json", transcript_text("edited"));
  auto edited = history::load_transcript(dir.path());
  EXPECT_TRUE(edited->edited);
  EXPECT_EQ(edited->transcript.segments[0].text, "edited");

  // a broken edited file is the answer; the good ones are not tried
  dir.write("transcript_edited.json", "{\"engine\":");
  auto broken = history::load_transcript(dir.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("line"), std::string::npos) << broken.error();

  fs::remove(dir / "transcript_edited.json");
  fs::create_directory(dir / "transcript_edited.json");
  auto folder = history::load_transcript(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().empty());
}

TEST(LoadTranscript, EditedTranscriptWrittenThenLoadedIsEqual) {
  support::Scratch dir;
  dir.write("transcript.json", transcript_text("plain"));
  auto loaded = history::load_transcript(dir.path());
  ASSERT_TRUE(loaded.ok());
  transcript::Transcript changed = transcript::set_segment_text(loaded->transcript, 0, "new words here");
  ASSERT_TRUE(history::write_edited_transcript(dir.path(), changed).ok());
  auto back = history::load_transcript(dir.path());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->edited);
  EXPECT_EQ(back->transcript, changed);
}
