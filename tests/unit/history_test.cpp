/*
 * Builds small data folders in scratch directories and checks how the history code finds, lists,
 * edits and deletes made clips. Slugs name folders under work, a manifest there names the source
 * and the videos in out, and transcripts lie beside it. The tests write these files directly, call
 * a history function and then look at both its answer and what is left on disk. Deletion gets the
 * closest look, since videos of different clips share one folder and have to be told apart by name
 * and by manifest. Byte counts are compared exactly, so changing the content of a written file
 * also changes an expected sum.
 */
#include "app/history.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

sj::Value json(std::string_view text) {
  // A text that does not parse marks the test as failed and yields an empty value, so the caller
  // goes on without dereferencing a failed result.
  auto v = sj::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : sj::Value{};
}

// This is a printf format with one %s for the segment's text. Another percent sign in it would be
// read as a further argument.
const char* kTranscript = R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en",
  "language_probability":1,"duration":3,"segments":[{"id":0,"start":0,"end":1,"text":"%s","avg_logprob":0,
  "no_speech_prob":0,"words":[]}]})";

std::string transcript_text(const char* text) {
  // The filled template has to fit in 512 bytes, because snprintf would cut a longer one into
  // broken JSON. The text is pasted in unescaped, so it must not contain quotes or backslashes.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, kTranscript, text);
  return buffer;
}

}  // namespace

TEST(ClipDir, RefusesAnythingButOnePlainSlug) {
  support::Scratch root;
  // Clips whose slugs contain a dot and a variant-like ending exist here, so the refusals below
  // are not the result of an empty work folder.
  root.write("work/a.b/manifest.json", "{}");
  root.write("work/clip_v2/manifest.json", "{}");
  // The explicit length keeps the NUL inside the string; built from the literal alone it would be
  // just "a", a valid slug.
  const std::string nul("a\0b", 3);
  // The list covers path steps, both kinds of slash, a drive-like colon, a comma, control
  // characters and an upper-case letter. A slug made of dots alone is refused, although dots in a
  // row are fine beside other characters.
  for (std::string slug : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                           std::string("..."), std::string("a/b"), std::string("a\\b"), std::string("c:x"),
                           std::string("../a..b"), std::string("a,b"), nul, std::string("a\nb"), std::string("Clip"),
                           std::string("-")}) {
    auto dir = history::clip_dir(root.path(), slug);
    if (slug == "-") {  // a valid slug that is simply not made
      EXPECT_EQ(dir.error(), "that clip has not been made yet");
      continue;
    }
    // Malformed slugs get their own message, so a caller can tell a bad id from a clip that is not
    // there.
    ASSERT_FALSE(dir.ok()) << slug;
    EXPECT_EQ(dir.error(), "bad clip id") << slug;
  }
  EXPECT_EQ(*history::clip_dir(root.path(), "a.b"), root / "work" / "a.b");
  EXPECT_EQ(*history::clip_dir(root.path(), "clip_v2"), root / "work" / "clip_v2");
  // Every slug the library hands out names its folder, dots in a row included.
  for (std::string slug : {"best..moment", "wow..", "..x"}) {
    root.write("work/" + slug + "/manifest.json", "{}");
    EXPECT_EQ(*history::clip_dir(root.path(), slug), root / "work" / slug) << slug;
  }
}

TEST(ClipDir, NeedsAManifestAndSetsAsideAnUnreadableConfiguration) {
  support::Scratch root;
  // The folder alone does not count as a made clip; the manifest is what marks it.
  fs::create_directories(root / "work" / "clip");
  EXPECT_EQ(history::clip_dir(root.path(), "clip").error(), "that clip has not been made yet");
  root.write("work/clip/manifest.json", "not json");
  EXPECT_TRUE(history::clip_dir(root.path(), "clip").ok());  // content is not read here

  // The configuration is read again on each call: moving the work folder hides the clip until one
  // exists under the new name, relative to the root.
  root.write("config/local.toml", "[paths]\nwork = \"made\"\n");
  EXPECT_EQ(history::clip_dir(root.path(), "clip").error(), "that clip has not been made yet");
  root.write("made/clip/manifest.json", "{}");
  EXPECT_EQ(*history::clip_dir(root.path(), "clip"), root / "made" / "clip");

  // A file that does not parse is kept aside and the defaults apply.
  root.write("config/local.toml", "[paths\n");
  // With the default work folder back in force, the answer returns to work/clip although made/clip
  // still exists.
  EXPECT_EQ(*history::clip_dir(root.path(), "clip"), root / "work" / "clip");
  // The broken text is kept unchanged under .bad, so the user's edits are not lost, and the
  // original name is free again, so the next call starts from the defaults.
  EXPECT_EQ(support::read_file(root / "config/local.toml.bad"), "[paths\n");
  EXPECT_FALSE(fs::exists(root / "config/local.toml"));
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
  // Only hooks with a title that is a string count, so five entries give two titles and a title's
  // position in the result need not match its hook's position.
  auto hooks = json(R"([{"title":"one"},{},{"title":3},"bare",{"title":"two"}])");
  EXPECT_EQ(history::hook_titles(hooks.items), (std::vector<std::string>{"one", "two"}));

  struct Case {
    const char* manifest;
    // Unlike manifest_outputs, the count takes the array's raw length, so the null counts and
    // [null, "a", "b"] gives 3. An empty, missing or non-array value gives 1, since a made clip
    // has at least one variant.
    uint64_t variants;
  } cases[] = {{R"({"outputs":[]})", 1}, {R"({"outputs":[null,"a","b"]})", 3}, {R"({})", 1}, {R"({"outputs":{}})", 1}};
  for (const Case& c : cases) EXPECT_EQ(history::variant_count(json(c.manifest)), c.variants) << c.manifest;
}

TEST(Manifest, ReadJsonRefusesRepeatedKeysAndTrailingText) {
  support::Scratch dir;
  EXPECT_TRUE(history::read_json(dir.write("a.json", R"({"a":{"b":1}})")));
  // The repeated key is one level down, which shows that the check also covers nested objects. A
  // lenient parser would silently keep one of the two values.
  EXPECT_FALSE(history::read_json(dir.write("b.json", R"({"a":{"b":1,"b":2}})")));
  EXPECT_FALSE(history::read_json(dir.write("c.json", R"({"a":1} x)")));
  EXPECT_FALSE(history::read_json(dir / "missing.json"));
}

TEST(ClipSource, SourceAndVariantsOrTheReason) {
  support::Scratch root;
  // The source has to exist on disk, since clip_source checks for the file and not just for the
  // path in the manifest.
  const fs::path source = root.write("clips/game.mp4", "video");
  root.write("work/made/manifest.json",
             R"({"clip":")" + source.string() + R"(","outputs":["/o/made_9x16.mp4","/o/made_v2_9x16.mp4"]})");
  auto found = history::clip_source(root.path(), "made");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->source, source);
  // Two variants are counted although neither output exists: the number comes from the manifest,
  // not from the output folder.
  EXPECT_EQ(found->variants, 2u);

  root.write("work/moved/manifest.json", R"({"clip":"/nowhere/game.mp4"})");
  root.write("work/nosource/manifest.json", R"({"clip":""})");
  root.write("work/garbled/manifest.json", "{");
  EXPECT_EQ(history::clip_source(root.path(), "moved").error(), "the original clip has moved or been deleted");
  // An empty source path gets the same answer as one that points nowhere, since the user can do
  // the same about both.
  EXPECT_EQ(history::clip_source(root.path(), "nosource").error(), "the original clip has moved or been deleted");
  EXPECT_EQ(history::clip_source(root.path(), "garbled").error(), "unreadable manifest");
  // The slug is checked before any file is read, so a path out of the work folder is refused as
  // such and not reported as unreadable.
  EXPECT_EQ(history::clip_source(root.path(), "../work").error(), "bad clip id");
}

TEST(LoadTranscript, FirstPresentFileDecides) {
  support::Scratch dir;
  EXPECT_EQ(history::load_transcript(dir.path()).error(), "no transcript for that clip");

  // The three files are added from the lowest rank to the highest, so each load shows that the
  // newcomer takes over from the one before.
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
  // The message points at the place in the text where the parse stopped. Falling back to an older
  // transcript here would silently hide the user's edits.
  EXPECT_NE(broken.error().find("line"), std::string::npos) << broken.error();

  fs::remove(dir / "transcript_edited.json");
  // A folder with the edited file's name counts as present too, so the answer is an error and not
  // one of the readable transcripts.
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
  // The edit replaces the segment's words as well as its text, so the comparison of whole
  // transcripts covers the word times and probabilities that pass through the file.
  transcript::Transcript changed = transcript::set_segment_text(loaded->transcript, 0, "new words here");
  ASSERT_TRUE(history::write_edited_transcript(dir.path(), changed).ok());
  auto back = history::load_transcript(dir.path());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->edited);
  EXPECT_EQ(back->transcript, changed);
}

// ---------------------------------------------------------------- output history

namespace {

// A made clip's manifest naming its source, creation time and outputs.
std::string manifest(const std::string& clip, const std::string& created, const std::vector<fs::path>& outputs,
                     const std::string& extra = "") {
  nlohmann::ordered_json j;
  // Empty arguments leave their key out altogether, which is how the tests get manifests without a
  // source or a creation time.
  if (!clip.empty()) j["clip"] = clip;
  if (!created.empty()) j["created"] = created;
  j["outputs"] = nlohmann::ordered_json::array();
  for (const fs::path& o : outputs) j["outputs"].push_back(o.string());
  std::string text = j.dump();
  // The extra members go in before the closing brace. The leading comma is valid because "outputs"
  // is written even when it is empty.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

std::vector<std::string> names(const std::vector<history::HistoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name);
  return out;
}

// The pointer leads into the caller's vector and is valid as long as that vector is unchanged; a
// slug that is not listed gives nullptr.
const history::HistoryItem* by_slug(const std::vector<history::HistoryItem>& items, const std::string& slug) {
  for (const auto& item : items) {
    if (item.slug == slug) return &item;
  }
  return nullptr;
}

}  // namespace

TEST(History, NamesAreMadeUniqueByFolderThenSlug) {
  support::Scratch root;
  // Every clip lists this one existing video, because a clip whose videos are all gone does not
  // appear in the history. The falling dates fix the order of the names expected below.
  const fs::path video = root.write("out/v.mp4", "v");
  // x.mp4 in two folders; the same A/y.mp4 under two slugs; two bare z.mp4;
  // a clip without a source whose slug equals another clip's name.
  root.write("work/a1/manifest.json", manifest("/rec/A/x.mp4", "2024-01-09", {video}));
  root.write("work/b1/manifest.json", manifest("/rec/B/x.mp4", "2024-01-08", {video}));
  root.write("work/s1/manifest.json", manifest("/rec/A/y.mp4", "2024-01-07", {video}));
  root.write("work/s2/manifest.json", manifest("/rec/A/y.mp4", "2024-01-06", {video}));
  root.write("work/z1/manifest.json", manifest("z.mp4", "2024-01-05", {video}));
  root.write("work/z2/manifest.json", manifest("z.mp4", "2024-01-04", {video}));
  root.write("work/w.mp4/manifest.json", manifest("", "2024-01-03", {video}));
  root.write("work/w1/manifest.json", manifest("/rec/C/w.mp4", "2024-01-02", {video}));

  auto items = history::list(root.path());
  // x.mp4 is told apart by its folder. Both y.mp4 come from the same folder and z.mp4 has none, so
  // those get the slug. The clip without a source is called by its slug, w.mp4, and keeps it,
  // while the clip with a source takes the folder form C/w.mp4.
  EXPECT_EQ(names(items), (std::vector<std::string>{"A/x.mp4", "B/x.mp4", "A/y.mp4 (s1)", "A/y.mp4 (s2)",
                                                    "z.mp4 (z1)", "z.mp4 (z2)", "w.mp4", "C/w.mp4"}));
}

TEST(History, NewestFirstWithoutCreatedLastAndTiesInListingOrder) {
  support::Scratch root;
  const fs::path video = root.write("out/v.mp4", "v");
  root.write("work/old/manifest.json", manifest("/r/old.mp4", "2024-01-01T10:00:00", {video}));
  root.write("work/new/manifest.json", manifest("/r/new.mp4", "2024-03-01T10:00:00", {video}));
  root.write("work/none/manifest.json", manifest("/r/none.mp4", "", {video}));
  root.write("work/tie1/manifest.json", manifest("/r/t1.mp4", "2024-02-01", {video}));
  // The two ties have different sources but the same creation time, so the time alone cannot order
  // them.
  root.write("work/tie2/manifest.json", manifest("/r/t2.mp4", "2024-02-01", {video}));

  auto items = history::list(root.path());
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].slug, "new");
  EXPECT_EQ(items[3].slug, "old");
  // A clip without a creation time goes last, so it does not push dated clips down the list.
  EXPECT_EQ(items[4].slug, "none");
  // the two ties keep the folder listing's order
  std::vector<std::string> listing;
  // The order of a folder listing depends on the file system, so the test reads it from the same
  // folder instead of assuming that tie1 comes first.
  for (const auto& entry : fs::directory_iterator(root / "work")) {
    const std::string slug = entry.path().filename().string();
    if (slug.starts_with("tie")) listing.push_back(slug);
  }
  EXPECT_EQ((std::vector<std::string>{items[1].slug, items[2].slug}), listing);
}

TEST(History, ItemKeepsExistingOutputsAllTitlesAndTheEditedMark) {
  support::Scratch root;
  const fs::path a = root.write("out/c_v1_9x16.mp4", "1");
  const fs::path c = root.write("out/c_v3_9x16.mp4", "3");
  // The second of three outputs is missing on disk. It drops out of the item, but all three titles
  // stay, so titles and outputs cannot be matched by position.
  root.write("work/c/manifest.json",
             manifest("/r/c.mp4", "2024", {a, root / "out/c_v2_9x16.mp4", c},
                      R"("hooks":[{"title":"one"},{"title":"two"},{"title":"three"}])"));
  // The edited mark follows from the file's presence; its content here is not even a transcript.
  root.write("work/c/transcript_edited.json", "{}");
  // This clip, the unreadable manifest, the empty folder and the plain file must all be passed
  // over without making the listing fail, which leaves one item.
  root.write("work/gone/manifest.json", manifest("/r/g.mp4", "2024", {root / "out/nothing.mp4"}));
  root.write("work/garbled/manifest.json", "{");
  fs::create_directories(root / "work" / "empty");
  root.write("work/file.txt", "x");

  auto items = history::list(root.path());
  ASSERT_EQ(items.size(), 1u);
  const history::HistoryItem& item = items[0];
  EXPECT_EQ(item.outputs, (std::vector<std::string>{a.string(), c.string()}));
  EXPECT_EQ(item.titles, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(item.edited);
  // The exact text pins the key names and their order for whoever reads the answer.
  EXPECT_EQ(history::to_json(item).dump(),
            R"({"slug":"c","clip":"/r/c.mp4","name":"c.mp4","created":"2024","outputs":[")" + a.string() +
                R"(",")" + c.string() + R"("],"titles":["one","two","three"],"edited":true})");
  EXPECT_EQ(by_slug(items, "gone"), nullptr);
}

TEST(History, NoWorkFolderIsEmptyAndABrokenConfigurationIsSetAside) {
  support::Scratch root;
  // A root without a work folder is simply an empty history, as on a first start.
  EXPECT_TRUE(history::list(root.path()).empty());
  const fs::path video = root.write("out/v.mp4", "v");
  root.write("work/c/manifest.json", manifest("/r/c.mp4", "", {video}));
  EXPECT_EQ(history::list(root.path()).size(), 1u);
  root.write("config/local.toml", "[paths\n");
  // The listing falls back to the default work folder and still finds the clip, so a typing
  // mistake in the configuration does not empty the history.
  EXPECT_EQ(history::list(root.path()).size(), 1u);
  EXPECT_EQ(support::read_file(root / "config/local.toml.bad"), "[paths\n");
}

// ---------------------------------------------------------------- deletion

TEST(DeleteClip, VideoNamesOfASlug) {
  // A video's name is the slug, an optional _v with digits, _9x16, an optional .part and .mp4, and
  // the whole name has to match.
  for (const char* name : {"clip_9x16.mp4", "clip_v1_9x16.mp4", "clip_v12_9x16.part.mp4", "clip_9x16.part.mp4"}) {
    EXPECT_TRUE(history::is_clip_video_name(name, "clip")) << name;
  }
  // These miss by one detail each: no digits or a letter after _v, another slug, a capital,
  // another ending or something extra at either end. A looser match would delete files that belong
  // to others.
  for (const char* name : {"clip_v_9x16.mp4", "clip_va_9x16.mp4", "clip2_9x16.mp4", "Clip_9x16.mp4",
                           "clip_9x16.mkv", "clip", "clip_v1_9x16.mp4.bak", "xclip_9x16.mp4"}) {
    EXPECT_FALSE(history::is_clip_video_name(name, "clip")) << name;
  }
}

TEST(DeleteClip, RemovesOnlyItsOwnVideosInsideTheOutputFolderAndCountsExactly) {
  support::Scratch root;
  const fs::path outside = root.write("elsewhere/keep.mp4", "outside!");
  const fs::path outside_target = root.write("elsewhere/target.mp4", "linked");
  fs::create_directories(root / "out");
  // A link in the output folder whose target lies outside: the deletion may remove the link but
  // must not follow it.
  fs::create_symlink(outside_target, root / "out" / "link_9x16.mp4");
  root.write("out/clip_9x16.mp4", std::string(1000, 'a'));
  root.write("out/clip_v1_9x16.mp4", std::string(200, 'b'));
  root.write("out/clip_v3_9x16.part.mp4", std::string(30, 'c'));
  // This name also reads as variant 2 of "clip". What protects it, and its partial file, is that
  // the clip clip_v2 lists the video in its manifest.
  root.write("out/clip_v2_9x16.mp4", "owned by the clip clip_v2");
  root.write("out/clip_v2_9x16.part.mp4", "partial of clip_v2");
  root.write("out/clip_va_9x16.mp4", "not a variant");
  root.write("out/Clip_9x16.mp4", "other case");
  root.write("work/clip_v2/manifest.json",
             manifest("/r/x.mp4", "", {root / "out/clip_v2_9x16.mp4"}));
  // Being listed is not enough to be deleted: the file in elsewhere is outside the output folder
  // and stays. A listed file that is already gone must not make the deletion fail either.
  root.write("work/clip/manifest.json",
             manifest("/r/c.mp4", "", {root / "out/clip_9x16.mp4", outside, root / "out/link_9x16.mp4",
                                       root / "out/already_gone.mp4"}));
  root.write("work/clip/transcript.json", std::string(40, 't'));
  root.write("work/clip/sub/edit.json", std::string(5, 'e'));
  fs::create_symlink(outside, root / "work" / "clip" / "a_link");
  // Sizes are taken before the deletion. A symbolic link's size is the length of the path stored
  // in it, which is why text lengths appear in the sum.
  const uint64_t manifest_size = fs::file_size(root / "work/clip/manifest.json");
  const uint64_t link_size = outside.string().size();

  // The sum has the three videos with 1000, 200 and 30 bytes, the work files with 40 and 5 bytes
  // and the manifest, and the two links. A file deleted by mistake would show up as a larger
  // number.
  auto freed = history::delete_clip(root.path(), "clip");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // The output folder's link counts its own length, as the work folder's does.
  EXPECT_EQ(*freed, 1000u + 200u + 30u + 40u + 5u + manifest_size + link_size + outside_target.string().size());

  EXPECT_FALSE(fs::exists(root / "out/clip_9x16.mp4"));
  EXPECT_FALSE(fs::exists(root / "out/clip_v1_9x16.mp4"));
  EXPECT_FALSE(fs::exists(root / "out/clip_v3_9x16.part.mp4"));
  EXPECT_FALSE(fs::exists(root / "work/clip"));
  for (const char* kept : {"out/clip_v2_9x16.mp4", "out/clip_v2_9x16.part.mp4", "out/clip_va_9x16.mp4",
                           "out/Clip_9x16.mp4", "elsewhere/keep.mp4", "elsewhere/target.mp4",
                           "work/clip_v2/manifest.json"}) {
    // exists follows links, which is fine for these plain files; the link itself is checked with
    // is_symlink below.
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  // The clip's own entry is gone; what it pointed at stays.
  EXPECT_FALSE(fs::is_symlink(root / "out/link_9x16.mp4"));
  EXPECT_EQ(support::read_file(outside_target), "linked");
}

TEST(DeleteClip, ALinkGoesItselfAndAnotherClipsFilesStay) {
  support::Scratch root;
  const fs::path y_video = root.write("out/y_9x16.mp4", std::string(500, 'y'));
  root.write("work/y/manifest.json", manifest("/r/y.mp4", "2", {y_video}));
  root.write("work/y/transcript.json", "words");
  // The link's name makes it a variant of x, but it points at y's video. Resolving it before
  // deleting would destroy the other clip's file.
  fs::create_symlink(y_video, root / "out" / "x_v4_9x16.mp4");
  // x's manifest also names y's video and a path that reaches it through a
  // linked folder.
  fs::create_directory_symlink(root / "out", root / "out_link");
  root.write("work/x/manifest.json",
             manifest("/r/x.mp4", "1", {root / "out/x_v4_9x16.mp4", y_video, root / "out_link/y_9x16.mp4"}));
  // The expected sum is this manifest plus the link's own length. y's 500 bytes must not be in it,
  // although x's manifest names that video twice.
  const uint64_t x_work = fs::file_size(root / "work/x/manifest.json");

  auto freed = history::delete_clip(root.path(), "x");
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_EQ(*freed, x_work + y_video.string().size());
  EXPECT_FALSE(fs::is_symlink(root / "out/x_v4_9x16.mp4"));
  EXPECT_EQ(support::read_file(y_video), std::string(500, 'y'));
  EXPECT_TRUE(fs::exists(root / "work/y/transcript.json"));
  // y still appears in the history, which requires both its manifest and its video to have
  // survived.
  auto items = history::list(root.path());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].slug, "y");
}

TEST(DeleteClip, SlugsWithDotsInARowAreDeleted) {
  for (std::string slug : {"best..moment", "wow.."}) {
    // Each slug gets a fresh root, so a file left over from one slug cannot disturb the
    // empty-folder check of the next.
    support::Scratch root;
    root.write("out/" + slug + "_9x16.mp4", "abc");
    root.write("out/" + slug + "_9x16.part.mp4", "de");
    root.write("work/" + slug + "/manifest.json", "{}");
    auto freed = history::delete_clip(root.path(), slug);
    ASSERT_TRUE(freed.ok()) << slug << ": " << freed.error();
    // The video has 3 bytes, the partial video 2 and the manifest "{}" 2.
    EXPECT_EQ(*freed, 3u + 2u + 2u);
    EXPECT_FALSE(fs::exists(root / "work" / slug));
    EXPECT_TRUE(fs::is_empty(root / "out"));
  }
}

TEST(PartialVideos, OnlyTheProgramsOwnPartialNamesGo) {
  support::Scratch root;
  // The first three names go. Of the rest one is a finished video, "Notes" has a capital no slug
  // may have, one has an empty slug, one lacks _9x16, and the last makes a folder that merely
  // looks like a partial video.
  for (const char* name : {"a_9x16.part.mp4", "a_v2_9x16.part.mp4", "best..moment_9x16.part.mp4", "a_9x16.mp4",
                           "Notes_9x16.part.mp4", "_9x16.part.mp4", "x.part.mp4", "dir_9x16.part.mp4/inside"}) {
    root.write(fs::path("out") / name, "x");
  }
  root.write("elsewhere/b_9x16.part.mp4", "x");
  EXPECT_EQ(history::remove_partial_videos(root.path()), 3u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root / "out")) left.push_back(entry.path().filename().string());
  // Sorted by bytes, so the capital "N" comes first and the underscore before the small letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Notes_9x16.part.mp4", "_9x16.part.mp4", "a_9x16.mp4",
                                             "dir_9x16.part.mp4", "x.part.mp4"}));
  EXPECT_TRUE(fs::exists(root / "elsewhere/b_9x16.part.mp4"));
  // A root that does not exist counts as nothing to remove, so the clean-up can run before any
  // folder has been made.
  EXPECT_EQ(history::remove_partial_videos(root / "missing"), 0u);
}

TEST(DeleteClip, AnotherClipsNameIsAVariantWhenThatClipDoesNotListIt) {
  support::Scratch root;
  // The same name as in the larger deletion test, with the opposite outcome: there clip_v2 listed
  // the file, here its manifest names another one, so the file counts as a variant of "clip".
  root.write("out/clip_v2_9x16.mp4", "12345");
  root.write("work/clip/manifest.json", "{}");
  // clip_v2 exists but names another file: the file is a variant of clip
  root.write("work/clip_v2/manifest.json", manifest("", "", {root / "out/other.mp4"}));
  auto freed = history::delete_clip(root.path(), "clip");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // The 5 bytes of the video and the 2 of clip's own manifest; clip_v2's folder is neither removed
  // nor counted.
  EXPECT_EQ(*freed, 5u + 2u);
  EXPECT_FALSE(fs::exists(root / "out/clip_v2_9x16.mp4"));
  EXPECT_TRUE(fs::exists(root / "work/clip_v2"));
}

TEST(DeleteClip, UnreadableManifestStillRemovesMatchingFilesAndTheWorkFolder) {
  support::Scratch root;
  root.write("out/clip_9x16.mp4", "abc");
  root.write("work/clip/manifest.json", "{");
  auto freed = history::delete_clip(root.path(), "clip");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // 3 bytes of video and 1 of the broken manifest. With no list to read, the video is found by its
  // name alone, so a damaged clip can still be removed.
  EXPECT_EQ(*freed, 4u);
  EXPECT_FALSE(fs::exists(root / "out/clip_9x16.mp4"));
  EXPECT_FALSE(fs::exists(root / "work/clip"));
}

TEST(DeleteClip, RefusalsChangeNothing) {
  support::Scratch root;
  root.write("out/clip_9x16.mp4", "abc");
  root.write("out/other.mp4", "abc");
  // A work folder with neither a manifest nor any video of its name: there is nothing made to
  // delete, and the folder has to stay.
  root.write("work/none/probe.json", "{}");
  EXPECT_EQ(history::delete_clip(root.path(), "none").error(), "that clip has not been made yet");
  EXPECT_EQ(history::delete_clip(root.path(), "../out").error(), "bad clip id");
  EXPECT_TRUE(fs::exists(root / "out/clip_9x16.mp4"));
  EXPECT_TRUE(fs::exists(root / "work/none/probe.json"));
}

// A run that died between cuts leaves videos no manifest names: deleting
// the clip removes them (another clip's listed video stays), and the work
// folder, which the clip library still uses, stays.
TEST(DeleteClip, VideosNoManifestNamesAreRemovedToo) {
  support::Scratch root;
  root.write("out/clip_9x16.mp4", "abc");
  root.write("out/clip_v2_9x16.part.mp4", "ab");
  root.write("out/clip_v3_9x16.mp4", "abcd");
  // The folder holds probe.json but no manifest, so this clip counts as not made, yet it has
  // videos in the output folder.
  root.write("work/clip/probe.json", "{}");
  root.write("work/clip_v3/manifest.json", manifest("", "", {root / "out/clip_v3_9x16.mp4"}));
  auto freed = history::delete_clip(root.path(), "clip");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // 3 and 2 bytes for the clip's own files. The 4 bytes of clip_v3's listed video stay, and so
  // does probe.json, so neither is counted.
  EXPECT_EQ(*freed, 5u);
  EXPECT_FALSE(fs::exists(root / "out/clip_9x16.mp4"));
  EXPECT_FALSE(fs::exists(root / "out/clip_v2_9x16.part.mp4"));
  EXPECT_TRUE(fs::exists(root / "out/clip_v3_9x16.mp4"));
  EXPECT_TRUE(fs::exists(root / "work/clip/probe.json"));
  // The second call finds no manifest and no videos left. It was the removed videos, not the work
  // folder, that made the first call a success.
  EXPECT_EQ(history::delete_clip(root.path(), "clip").error(), "that clip has not been made yet");
}

// What a killed run left: whole videos named after a clip that no manifest
// lists go; listed ones (also under a path of a data folder since moved),
// names of no clip, folders and other files stay.
TEST(UnlistedVideos, OnlyAClipsVideosThatNothingListsGo) {
  support::Scratch root;
  // Removed are a_v2, c and c_v7: each fits a clip that has a work folder, and no manifest lists
  // it. There is no clip b, holiday.mp4 has no video name, and d's entry is a folder.
  for (const char* name : {"a_9x16.mp4", "a_v2_9x16.mp4", "c_9x16.mp4", "c_v7_9x16.mp4", "moved_9x16.mp4",
                           "b_9x16.mp4", "holiday.mp4", "d_9x16.mp4/inside", "e_v2_9x16.mp4"}) {
    root.write(fs::path("out") / name, "x");
  }
  root.write("work/a/manifest.json", manifest("", "", {root / "out/a_9x16.mp4"}));
  root.write("work/c/probe.json", "{}");
  root.write("work/d/probe.json", "{}");
  // The listed path points at another place, so the video is kept because its file name matches.
  // Comparing whole paths would delete every video after the data folder has moved.
  root.write("work/moved/manifest.json", manifest("", "", {"/old/place/out/moved_9x16.mp4"}));
  // a_v2 and e_v2 look alike, but e_v2 is a clip of its own that lists its video, while a_v2 is an
  // unlisted variant of a.
  root.write("work/e_v2/manifest.json", manifest("", "", {root / "out/e_v2_9x16.mp4"}));
  EXPECT_EQ(history::remove_unlisted_videos(root.path()), 3u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root / "out")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a_9x16.mp4", "b_9x16.mp4", "d_9x16.mp4", "e_v2_9x16.mp4",
                                             "holiday.mp4", "moved_9x16.mp4"}));
  EXPECT_EQ(history::remove_unlisted_videos(root / "missing"), 0u);
}

TEST(DeleteClip, AVideoThatCannotBeRemovedStopsBeforeTheWorkFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  support::Scratch root;
  root.write("out/clip_9x16.mp4", "abc");
  root.write("work/clip/manifest.json", "{}");
  // Removing a file needs write permission on its folder, not on the file, so this makes the
  // deletion of the video fail.
  fs::permissions(root / "out", fs::perms::owner_write, fs::perm_options::remove);
  auto freed = history::delete_clip(root.path(), "clip");
  // The permission is restored before the checks, because a failing ASSERT leaves the test at once
  // and the scratch folder could then not be emptied.
  fs::permissions(root / "out", fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(freed.ok());
  EXPECT_EQ(freed.error().rfind("could not delete " + fs::canonical(root / "out/clip_9x16.mp4").string() +
                                    " (is it open in a player?): ",
                                0),
            0u)
      << freed.error();
  // Videos go first and the work folder last, so after a failure the clip is still listed and the
  // user can try again.
  EXPECT_TRUE(fs::exists(root / "work/clip/manifest.json"));
}

// ---------------------------------------------------------------- caption editor

namespace {

// A transcript of segments given as (start, end, words with probabilities).
struct SegmentSpec {
  // The times are in seconds. The word list may be empty, which gives a segment without text.
  double start, end;
  std::vector<std::pair<std::string, double>> words;
};

std::string transcript_of(const std::vector<SegmentSpec>& segments) {
  transcript::Transcript t;
  t.engine = "e";
  int64_t id = 0;
  for (const SegmentSpec& spec : segments) {
    transcript::Segment s;
    s.id = id++;
    s.start = spec.start;
    s.end = spec.end;
    // Words follow each other every 0.1 s from the segment's start; their times are not fitted to
    // its end.
    double at = spec.start;
    for (const auto& [word, probability] : spec.words) {
      s.words.push_back({at, at + 0.1, word, probability});
      // A space goes between words even when a word brings its own, so " Oh" and " my" give a text
      // with two spaces between them. The test on the words' spacing relies on this.
      s.text += (s.text.empty() ? "" : " ") + word;
      at += 0.1;
    }
    t.segments.push_back(s);
  }
  return strict_json::write_pretty(transcript::to_json(t));
}

// The numbers sit on the edges of the rules. With a trim from 2 to 10 the first segment ends
// exactly at the start and the last begins at 9.99, just inside; 0.55 and 0.549 lie on either side
// of the limit for uncertain words.
const std::vector<SegmentSpec> kThreeLines = {
    {0.0, 2.0, {{"before", 0.9}}},
    {2.0, 4.0, {{"hello", 0.55}, {"there", 0.9}}},
    {4.0, 6.0, {{"maybe", 0.549}}},
    {9.99, 12.0, {}},
};

}  // namespace

TEST(Captions, ViewFromTranscriptManifestAndEditRecord) {
  support::Scratch root;
  root.write("work/c/manifest.json", R"({"output":"/o/m.mp4","hook":{"trim_start":2,"trim_end":10}})");
  root.write("work/c/transcript.json", transcript_of(kThreeLines));

  auto view = history::captions(root.path(), "c");
  ASSERT_TRUE(view.ok()) << view.error();
  // A segment without words still gets a line. Lines are matched to segments by position when they
  // are saved, so none may be dropped.
  ASSERT_EQ(view->lines.size(), 4u);
  EXPECT_TRUE(view->lines[0].cut);  // ends exactly at trim_start
  EXPECT_FALSE(view->lines[1].cut);
  EXPECT_FALSE(view->lines[3].cut);  // starts just below trim_end
  EXPECT_EQ(view->lines[1].text, "hello there");
  EXPECT_FALSE(view->lines[1].low);  // 0.55 is not low
  EXPECT_TRUE(view->lines[2].low);
  EXPECT_EQ(view->lines[3].text, "");
  // With no edit record and no "outputs" the video comes from the manifest's "output", and the
  // body starts at 0.
  EXPECT_EQ(view->video, "/o/m.mp4");
  EXPECT_EQ(view->body_offset, 0.0);
  EXPECT_EQ(view->trim_start, 2.0);
  EXPECT_FALSE(view->edited);

  // an edit record wins for the video, even without an output of its own
  root.write("work/c/edit.json", R"({"output":"/o/e.mp4","total_seconds":40,"body_seconds":30})");
  EXPECT_EQ(history::captions(root.path(), "c")->video, "/o/e.mp4");
  // The offset is the total length minus the body: 40 - 30 = 10 s come before the body starts.
  EXPECT_EQ(history::captions(root.path(), "c")->body_offset, 10.0);
  root.write("work/c/edit_1.json", "not json");  // unreadable: edit.json still serves
  EXPECT_EQ(history::captions(root.path(), "c")->video, "/o/e.mp4");
  // A readable edit_1.json takes precedence over edit.json. It has no output, and the video
  // becomes empty instead of falling back to the other record or to the manifest. The body is
  // longer than the total, so 20 - 30 is limited to 0.
  root.write("work/c/edit_1.json", R"({"total_seconds":20,"body_seconds":30})");
  EXPECT_EQ(history::captions(root.path(), "c")->video, "");
  EXPECT_EQ(history::captions(root.path(), "c")->body_offset, 0.0);

  EXPECT_TRUE(history::to_json(*history::captions(root.path(), "c"))
                  .dump()
                  .starts_with(R"({"lines":[{"start":0.0,"end":2.0,"text":"before","low":false,"cut":true},)"));
}

TEST(Captions, TrimDefaultsWhenTheHookIsMissingOrNotANumber) {
  support::Scratch root;
  // The second segment starts at 1e300 and is still not cut, so without a trim end there is in
  // effect no upper limit. The captions also open although the manifest is unreadable.
  root.write("work/c/transcript.json", transcript_of({{0.0, 0.5, {{"a", 1}}}, {1e300, 1e301, {{"b", 1}}}}));
  root.write("work/c/manifest.json", "{");
  auto view = history::captions(root.path(), "c");
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_FALSE(view->lines[0].cut);
  EXPECT_FALSE(view->lines[1].cut);
  root.write("work/c/manifest.json", R"({"hook":{"trim_start":"5"}})");
  // A number written as a string is not converted; it counts as missing and the default 0 applies.
  EXPECT_EQ(history::captions(root.path(), "c")->trim_start, 0.0);

  root.write("work/none/manifest.json", "{}");
  EXPECT_EQ(history::captions(root.path(), "none").error(), "no transcript for that clip");
}

TEST(SaveCaptions, UnchangedLinesWriteNothingAndChangesBuildOnEarlierEdits) {
  support::Scratch root;
  root.write("work/c/manifest.json", "{}");
  root.write("work/c/transcript.json", transcript_of(kThreeLines));
  const fs::path edited = root / "work/c/transcript_edited.json";

  // Lines are compared after runs of whitespace are reduced to single spaces and the ends trimmed,
  // so these tabs and spaces are no change.
  const std::vector<std::string> same = {"before", "  hello\tthere\n", "maybe", ""};
  EXPECT_EQ(*history::save_captions(root.path(), "c", same), 0u);
  // An edited file would mark the clip as edited and take precedence from then on, so saving
  // without a change must not create one.
  EXPECT_FALSE(fs::exists(edited));

  // Three lines for four segments: the count is what shows that the page worked from another
  // transcript, and nothing is written then.
  EXPECT_EQ(history::save_captions(root.path(), "c", {"a", "b", "c"}).error(),
            "the captions changed underneath you; reopen and try again");
  EXPECT_FALSE(fs::exists(edited));

  EXPECT_EQ(*history::save_captions(root.path(), "c", {"before", "hello world", "maybe", ""}), 1u);
  ASSERT_TRUE(fs::exists(edited));
  // "hello world" is already in the edited transcript from the call before, so it counts as
  // unchanged and just the last two lines are new. Comparing with the original would give 3.
  EXPECT_EQ(*history::save_captions(root.path(), "c", {"before", "hello world", "surely", "filled in"}), 2u);

  auto view = history::captions(root.path(), "c");
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(view->edited);
  EXPECT_EQ(view->lines[1].text, "hello world");
  EXPECT_EQ(view->lines[2].text, "surely");
  EXPECT_EQ(view->lines[3].text, "filled in");
  EXPECT_FALSE(view->lines[2].low);  // typed words are sure

  ASSERT_TRUE(history::revert_captions(root.path(), "c").ok());
  EXPECT_FALSE(fs::exists(edited));
  EXPECT_TRUE(history::revert_captions(root.path(), "c").ok());  // nothing to revert
  // The original text is back because edits go to a file of their own and leave transcript.json
  // alone; reverting just removes that file.
  EXPECT_EQ(history::captions(root.path(), "c")->lines[1].text, "hello there");
  EXPECT_EQ(history::revert_captions(root.path(), "a/b").error(), "bad clip id");
}

TEST(SaveCaptions, LinesSentBackAsReceivedAreUnchangedWhateverTheWordsSpacing) {
  // Recognisers write words with their leading space.
  const std::vector<std::vector<SegmentSpec>> transcripts = {
      {{0.0, 1.0, {{" Oh", 0.3}, {" my", 0.9}}}, {1.0, 2.0, {{" word ", 0.2}}}, {2.0, 3.0, {}}},
      {{0.0, 1.0, {{"Oh", 0.3}, {"my", 0.9}}}, {1.0, 2.0, {{"word", 0.2}}}, {2.0, 3.0, {}}},
  };
  for (const auto& segments : transcripts) {
    // Each spacing gets its own root, so the edited file from the first pass cannot decide the
    // second.
    support::Scratch root;
    root.write("work/c/manifest.json", "{}");
    root.write("work/c/transcript.json", transcript_of(segments));
    auto view = history::captions(root.path(), "c");
    ASSERT_TRUE(view.ok()) << view.error();
    std::vector<std::string> lines;
    for (const auto& line : view->lines) lines.push_back(line.text);
    // The lines go back exactly as captions gave them. If the two functions treated spacing
    // differently, opening and saving would rewrite the words and lose their probabilities.
    EXPECT_EQ(*history::save_captions(root.path(), "c", lines), 0u);
    EXPECT_FALSE(fs::exists(root / "work/c/transcript_edited.json"));
    // One weak word marks the whole line: 0.3 and 0.9 average 0.6, which would pass the limit of
    // 0.55.
    EXPECT_TRUE(history::captions(root.path(), "c")->lines[0].low);

    lines[1] = "world";
    EXPECT_EQ(*history::save_captions(root.path(), "c", lines), 1u);
    auto edited = history::captions(root.path(), "c");
    EXPECT_TRUE(edited->lines[0].low);  // untouched lines keep their marks
    EXPECT_EQ(edited->lines[1].text, "world");
  }
}

TEST(DeleteClip, CountsOnlyTheBytesReallyFreed) {
  support::Scratch root;
  // A clip work folder that is a link to a folder elsewhere: the link goes,
  // the folder it points at stays and counts nothing.
  const fs::path real_work = root / "elsewhere" / "linked_work";
  root.write("elsewhere/linked_work/manifest.json", "{}");
  root.write("elsewhere/linked_work/transcript.json", std::string(700, 't'));
  fs::create_directories(root / "work");
  // The link's content is reachable through work/linked, so the clip counts as made, but removing
  // the tree through the link would empty a folder elsewhere.
  fs::create_directory_symlink(real_work, root / "work" / "linked");
  root.write("out/linked_9x16.mp4", std::string(100, 'v'));
  auto freed = history::delete_clip(root.path(), "linked");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // The 100 bytes of the video and the length of the path stored in the link. The 700 bytes behind
  // the link are still on disk and do not count.
  EXPECT_EQ(*freed, 100u + real_work.string().size());
  EXPECT_FALSE(fs::exists(root / "work" / "linked"));
  EXPECT_TRUE(fs::exists(real_work / "transcript.json"));

  // A video with a second link elsewhere frees nothing; a file linked twice
  // inside the work folder frees its size once, when its last link goes.
  root.write("out/hard_9x16.mp4", std::string(300, 'h'));
  // The second name keeps the data alive, so deleting the video under out removes a name but frees
  // none of its 300 bytes.
  fs::create_hard_link(root / "out/hard_9x16.mp4", root / "elsewhere/kept_copy.mp4");
  root.write("out/hard_v2_9x16.mp4", std::string(50, 'w'));
  root.write("work/hard/manifest.json", "{}");
  root.write("work/hard/transcript.json", std::string(40, 'x'));
  fs::create_hard_link(root / "work/hard/transcript.json", root / "work/hard/transcript_corrected.json");
  freed = history::delete_clip(root.path(), "hard");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // 50 bytes for the variant, 2 for the manifest and 40 once for the transcript with two names.
  // Adding up sizes per name would give 80 for the transcript and 300 more for the video.
  EXPECT_EQ(*freed, 50u + 2u + 40u);
  EXPECT_EQ(support::read_file(root / "elsewhere/kept_copy.mp4"), std::string(300, 'h'));
  EXPECT_FALSE(fs::exists(root / "work/hard"));
}
