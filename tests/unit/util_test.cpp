/*
 * Checks how util finds clip files, reads the records in work folders, matches clip paths, names
 * clips with slugs and runs indexed work on threads. Tests that need files build their own tree in
 * a Scratch folder and pass its paths to util; the naming tests mostly use plain strings. The
 * parts meet in the sync_library tests: probe.json files written through own() tie slugs to source
 * clips, and the slugs handed back must respect those ties. Expected lists are compared whole, so
 * they fix the order of results as well as their content.
 */
#include "engine/util.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(UtilClipFiles, Recognition) {
  // Letter case of the extension does not matter, and a path with folders and extra dots is judged
  // by its last extension.
  for (std::string name : {"Clip 01 (Final).MP4", "a.mkv", "a.MoV", "x.flv", "x.ts", "x.webm", "x.avi", "dir/a.b.mp4"}) {
    EXPECT_TRUE(util::is_clip(name)) << name;
  }
  // Only the final extension counts, so a partial download ending in ".part" is no clip. ".mp4" is
  // a bare dot name without an extension, and a byte that is not valid UTF-8 must simply fail to
  // match.
  for (std::string name : {"clip.mp4.part", "clip", ".mp4", "mp4", "a.mp3", "a.\xff"}) {
    EXPECT_FALSE(util::is_clip(name)) << name;
  }
}

TEST(UtilClipFiles, FlatListingFollowsLinksAndSortsByBytes) {
  support::Scratch s;
  s.write("R/b.mp4", "");
  s.write("R/B.mkv", "");
  s.write("R/a.MP4", "");
  s.write("R/notes.txt", "");
  s.write("R/sub/deep.mp4", "");
  s.write("elsewhere/real.mov", "");
  // A folder with a clip's extension and a link to nothing both look like clips by name, so the
  // listing has to check what each entry really is.
  fs::create_directory(s / "R/folder.mp4");
  fs::create_symlink(s / "elsewhere/real.mov", s / "R/link.mov");
  fs::create_symlink(s / "gone.mp4", s / "R/dangling.mp4");
  auto listed = util::read_clip_dir(s / "R");
  ASSERT_TRUE(listed.ok());
  // Byte order puts "B.mkv" before "a.MP4", since 'B' is 0x42 and 'a' is 0x61. The link appears
  // under its own path, not its target's, and sub/deep.mp4 is absent because the listing does not
  // descend.
  std::vector<fs::path> expect{s / "R/B.mkv", s / "R/a.MP4", s / "R/b.mp4", s / "R/link.mov"};
  EXPECT_EQ(listed.value(), expect);

  // A folder that does not exist is an empty listing, not an error.
  auto missing = util::read_clip_dir(s / "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(UtilClipFiles, TreeScanSkipsLinksHiddenAndSystemFoldersAndStopsAtDepth) {
  support::Scratch s;
  // With a depth limit of 4, R/a/b/c/d is four folders below the root and still searched, while
  // R/a/b/c/d/e is the fifth and is not. The folders starting with "$" or "." are left out, as is
  // the system folder spelled here in lower case.
  for (std::string p : {"R/top.mp4", "R/a/b/c/d/four.mp4", "R/a/b/c/d/e/five.mp4", "R/$RECYCLE.BIN/x.mp4",
                        "R/.git/x.mp4", "R/system volume information/x.mp4", "R/a/$x/y.mp4", "R/ok/z.MKV",
                        "R/ok/skip.txt", "other/linked.mp4"}) {
    s.write(p, "");
  }
  // Unlike read_clip_dir, the tree scan takes neither a linked folder nor a linked file, so
  // other/linked.mp4 must not turn up by either route.
  fs::create_directory_symlink(s / "other", s / "R/linkdir");
  fs::create_symlink(s / "other/linked.mp4", s / "R/linkfile.mp4");
  // The count limit of 3000 is far above the number of files here, so only the depth and the skip
  // rules shape the result.
  auto scan = util::scan_clip_tree(s / "R", 4, 3000);
  EXPECT_FALSE(scan.truncated);
  std::vector<fs::path> expect{s / "R/a/b/c/d/four.mp4", s / "R/ok/z.MKV", s / "R/top.mp4"};
  EXPECT_EQ(scan.clips, expect);

  EXPECT_TRUE(util::scan_clip_tree(s / "missing", 4, 3000).clips.empty());
}

TEST(UtilClipFiles, TreeScanCountLimit) {
  support::Scratch s;
  // Spreads seven clips over three folders: d0 gets 0, 3 and 6, d1 gets 1 and 4, d2 gets 2 and 5.
  // The limit therefore has to count across folders.
  for (int i = 0; i < 7; ++i) s.write("R/d" + std::to_string(i % 3) + "/c" + std::to_string(i) + ".mp4", "");
  // Reaching the limit is not truncation in itself: seven clips with a limit of 7 leave nothing
  // out, while a limit of 6 drops one and sets the flag.
  auto exact = util::scan_clip_tree(s / "R", 4, 7);
  EXPECT_EQ(exact.clips.size(), 7u);
  EXPECT_FALSE(exact.truncated);
  auto over = util::scan_clip_tree(s / "R", 4, 6);
  EXPECT_EQ(over.clips.size(), 6u);
  EXPECT_TRUE(over.truncated);
  EXPECT_TRUE(std::is_sorted(over.clips.begin(), over.clips.end()));
}

// A scan that stops at its count keeps the clips nearest the root, then by
// folder path, then by name, whatever order the system lists entries in;
// what it keeps comes back in path order, with the facts of each clip.
TEST(UtilClipFiles, TreeScanKeepsTheClipsNearestTheRoot) {
  support::Scratch s;
  for (std::string p : {"R/top.mp4", "R/a/x.mp4", "R/a/y.mp4", "R/a b/w.mp4", "R/B/u.mp4", "R/a/deep/v.mp4",
                        "R/a/deep/er/t.mp4", "R/a.mp4"}) {
    s.write(p, p);  // each clip's size is its path's length
  }
  const fs::path r = s / "R";
  // Choosing and returning follow different orders. A cap of 3 first takes the two clips in the
  // root, then the first clip one level down, B/u.mp4; the result then lists B/u.mp4 first because
  // it sorts first by path. A cap of 7 is the first to reach a/deep, and 8 holds the whole tree,
  // so only that case is not truncated.
  struct Case {
    uint32_t cap;
    std::vector<fs::path> kept;
    bool truncated;
  };
  // Path order compares component by component, each by its bytes: "B"
  // before "a", the folder "a" before "a b" before the file "a.mp4".
  const std::vector<Case> cases = {
      {1, {r / "a.mp4"}, true},
      {2, {r / "a.mp4", r / "top.mp4"}, true},
      {3, {r / "B/u.mp4", r / "a.mp4", r / "top.mp4"}, true},
      {5, {r / "B/u.mp4", r / "a/x.mp4", r / "a/y.mp4", r / "a.mp4", r / "top.mp4"}, true},
      {6, {r / "B/u.mp4", r / "a/x.mp4", r / "a/y.mp4", r / "a b/w.mp4", r / "a.mp4", r / "top.mp4"}, true},
      {7,
       {r / "B/u.mp4", r / "a/deep/v.mp4", r / "a/x.mp4", r / "a/y.mp4", r / "a b/w.mp4", r / "a.mp4", r / "top.mp4"},
       true},
      {8,
       {r / "B/u.mp4", r / "a/deep/er/t.mp4", r / "a/deep/v.mp4", r / "a/x.mp4", r / "a/y.mp4", r / "a b/w.mp4",
        r / "a.mp4", r / "top.mp4"},
       false},
  };
  for (const Case& c : cases) {
    // Repeats the scan so that a choice depending on timing has more chances to show.
    for (int again = 0; again < 3; ++again) {
      auto scan = util::scan_clip_tree(r, 4, c.cap);
      EXPECT_EQ(scan.clips, c.kept) << c.cap;
      EXPECT_EQ(scan.truncated, c.truncated) << c.cap;
      // The facts run parallel to the clips, and the loop below indexes both with one counter, so
      // a length mismatch has to end the test here.
      ASSERT_EQ(scan.facts.size(), scan.clips.size());
      for (size_t i = 0; i < scan.clips.size(); ++i) {
        // The file's content was its path relative to the scratch folder, so R/a/x.mp4 must report
        // 9 bytes. Facts paired with the wrong clip show up wherever the path lengths differ.
        EXPECT_EQ(scan.facts[i].size, fs::relative(scan.clips[i], s.path()).string().size()) << scan.clips[i];
        EXPECT_GT(scan.facts[i].modified, 0);
      }
    }
  }
}

TEST(UtilSourceInfo, ProbeWinsOverManifest) {
  support::Scratch s;
  s.write("both/probe.json", R"({"source":"/R/a.mp4","size_bytes":100,"duration":12})");
  s.write("both/manifest.json", R"({"clip":"/R/other.mp4","media":{"size_bytes":5}})");
  s.write("manifest/manifest.json", R"({"clip":"/R/m.mp4","media":{"size_bytes":7,"duration":1.5}})");
  // This probe parses but names no source. That differs from the broken probe below: the manifest
  // beside it is not used instead, and the folder has no source info at all.
  s.write("empty_source/probe.json", R"({"source":"","size_bytes":1})");
  s.write("empty_source/manifest.json", R"({"clip":"/R/m.mp4"})");
  // A negative size and a duration given as a string are each left unset, while the source in the
  // same record stays usable.
  s.write("bad_values/probe.json", R"({"source":"/R/b.mp4","size_bytes":-5,"duration":"12"})");
  s.write("fraction/probe.json", R"({"source":"/R/b.mp4","size_bytes":1.5})");
  s.write("broken/probe.json", R"({"source":)");
  s.write("broken/manifest.json", R"({"clip":"/R/c.mp4"})");
  fs::create_directories(s / "none");
  // A folder called manifest.json exists by name but cannot be read as a record, so it must count
  // as no manifest.
  fs::create_directories(s / "manifest_folder/manifest.json");

  auto both = util::source_info(s / "both");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->source, "/R/a.mp4");
  // The size comes from the probe, not from the manifest's 5. Comparing the optional itself,
  // without unwrapping it, makes an unset value a plain test failure.
  EXPECT_EQ(both->size_bytes, 100u);
  EXPECT_EQ(both->duration, 12.0);
  // The manifest's values lose to the probe's, yet its presence is still reported.
  EXPECT_TRUE(both->has_manifest);

  auto manifest = util::source_info(s / "manifest");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->source, "/R/m.mp4");
  EXPECT_EQ(manifest->size_bytes, 7u);
  EXPECT_EQ(manifest->duration, 1.5);

  EXPECT_FALSE(util::source_info(s / "empty_source"));
  auto bad = util::source_info(s / "bad_values");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->size_bytes);
  EXPECT_FALSE(bad->duration);
  EXPECT_FALSE(bad->has_manifest);
  EXPECT_FALSE(util::source_info(s / "fraction")->size_bytes);
  auto broken = util::source_info(s / "broken");  // unparsable probe: the manifest speaks
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->source, "/R/c.mp4");
  EXPECT_FALSE(util::source_info(s / "none"));
  EXPECT_FALSE(util::source_info(s / "manifest_folder"));
  EXPECT_FALSE(util::source_info(s / "missing"));
}

TEST(UtilSameClip, KeysAndResolution) {
  // A key has its letters lowered, its slashes turned into backslashes and its trailing separator
  // dropped. The next check shows that lowering covers letters beyond ASCII.
  EXPECT_EQ(util::path_key("C:/Rec/A.MP4/"), "c:\\rec\\a.mp4");
  EXPECT_EQ(util::path_key("/Über/ÄB.mp4"), "\\über\\äb.mp4");
  // This test creates no files at these paths, so spelling alone has to match them: separator
  // style, letter case, a trailing separator, and doubled or "." parts.
  EXPECT_TRUE(util::resolve_clip("C:/Rec/a.mp4", "C:\\Rec\\a.mp4"));
  EXPECT_TRUE(util::resolve_clip("c:\\rec\\a.mp4\\", "C:\\Rec\\A.MP4"));
  EXPECT_TRUE(util::resolve_clip("/rec//./a.mp4", "/rec/a.mp4"));

  support::Scratch s;
  auto a = s.write("one/x.mp4", "1");
  auto b = s.write("two/x.mp4", "2");
  // An equal file name is not enough; the folders differ and so do the clips.
  EXPECT_FALSE(util::resolve_clip(a, b));
  fs::create_symlink(a, s / "link.mp4");
  // For files that exist, links and ".." are resolved first, so both spellings lead to the path of
  // one/x.mp4.
  EXPECT_TRUE(util::resolve_clip(s / "link.mp4", a));
  EXPECT_TRUE(util::resolve_clip(s / "two/../one/x.mp4", a));
  // Two names of one file resolve to two paths: two clips.
  fs::create_hard_link(a, s / "hard.mp4");
  EXPECT_FALSE(util::resolve_clip(s / "hard.mp4", a));
  // One side missing: the keys decide.
  EXPECT_TRUE(util::resolve_clip(s / "ONE/X.MP4", s / "one/x.mp4"));
  EXPECT_FALSE(util::resolve_clip(s / "gone.mp4", a));
  // Existing files that differ only in case are different clips here.
  auto upper = s.write("one/X.mp4", "3");
  // Relies on a file system that tells case apart, where X.mp4 is a second file beside x.mp4. Both
  // exist, so their equal keys must not make them one clip.
  EXPECT_FALSE(util::resolve_clip(upper, a));
}

TEST(UtilFiles, MoveReplacesInOneStepAndRefusesFolders) {
  support::Scratch s;
  auto from = s.write("new.json", "new");
  auto to = s.write("old.json", "old");
  // The target already exists and is replaced, and the source name is gone afterwards.
  ASSERT_TRUE(util::move_file(from, to).ok());
  EXPECT_EQ(support::read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));

  auto again = s.write("again.json", "again");
  fs::create_directories(s / "folder");
  // A refused move must leave both sides as they were: the folder stays a folder and the source
  // file keeps its content.
  auto onto_folder = util::move_file(again, s / "folder");
  EXPECT_FALSE(onto_folder.ok());
  EXPECT_TRUE(fs::is_directory(s / "folder"));
  EXPECT_EQ(support::read_file(again), "again");

  fs::create_directories(s / "srcdir");
  // Folders are refused as sources too. A plain POSIX rename would accept this pair, since an
  // empty folder may replace an empty folder.
  EXPECT_FALSE(util::move_file(s / "srcdir", s / "folder").ok());
  EXPECT_TRUE(fs::exists(s / "srcdir"));

  // The target exists here, so a move that cleared it before looking for the source would lose
  // "new".
  EXPECT_FALSE(util::move_file(s / "missing", to).ok());
  EXPECT_EQ(support::read_file(to), "new");
}

TEST(UtilFiles, CreateDir) {
  support::Scratch s;
  EXPECT_TRUE(util::create_dir(s / "a/b/c").ok());
  // Creating a folder that is already there succeeds, so callers need not check first.
  EXPECT_TRUE(util::create_dir(s / "a/b/c").ok());
  s.write("file", "");
  // A regular file stands where a parent folder is needed. The error names the full path asked
  // for, and the underlying reason comes separately in cause().
  auto failed = util::create_dir(s / "file/sub");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "creating directory " + (s / "file/sub").string());
  EXPECT_FALSE(failed.cause().empty());
}

TEST(UtilSlugs, SlugifyAndNames) {
  struct Case {
    std::string in, slug;
  };
  // A run of unsupported characters or underscores becomes one underscore, and underscores at the
  // ends are trimmed: "(Final) Cut!" loses its brackets and mark and gives "final_cut". Hyphens
  // and dots stay, and a name with no usable characters gives an empty slug.
  for (const auto& c : std::vector<Case>{{"Clip 01 (Final)", "clip_01_final"},
                                         {"Hello -- World!", "hello_--_world"},
                                         {"(Final) Cut!", "final_cut"},
                                         {"日本", ""},
                                         {"Ärger", "rger"},
                                         {"a__b", "a_b"},
                                         {"a.b.c", "a.b.c"}}) {
    EXPECT_EQ(util::slugify(c.in), c.slug) << c.in;
  }
  // The folder and the last extension are removed before slugifying. Stems made only of dots,
  // underscores or unsupported letters fall back to "clip", so a file name always yields a usable
  // slug in these cases.
  for (const auto& c : std::vector<Case>{{"/x/Clip 01 (Final).MP4", "clip_01_final"},
                                         {"/x/日本.mp4", "clip"},
                                         {"/x/....mp4", "clip"},
                                         {"/x/___.mp4", "clip"},
                                         {"/x/a.b.c.mp4", "a.b.c"},
                                         {"/x/Ärger.mp4", "rger"}}) {
    EXPECT_EQ(util::slug_from_name(c.in), c.slug) << c.in;
  }
  // Slugs serve as folder names, so "." and ".." are refused: they would mean the work folder
  // itself or its parent. Capitals, spaces, control characters and non-ASCII letters fail as well.
  for (std::string s : {"", ".", "..", "Clip", "a b", "a\x01", "ü"}) EXPECT_FALSE(util::valid_slug(s)) << s;
  for (std::string s : {"a.b", "-", "_", "clip_01"}) EXPECT_TRUE(util::valid_slug(s)) << s;
  EXPECT_EQ(util::split_numbered("abc_v12"), "abc");
  // Only the last number is split off, so "a_v1_v2" gives "a_v1", itself a numbered name.
  EXPECT_EQ(util::split_numbered("a_v1_v2"), "a_v1");
  // A split needs a non-empty base, then "_v", then digits up to the end; each of these names
  // breaks one of those conditions.
  for (std::string s : {"abc_v", "_v2", "abc_v1x", "abc_2", "abc"}) EXPECT_FALSE(util::split_numbered(s)) << s;
}

TEST(UtilSlugs, Candidates) {
  EXPECT_EQ(util::slug_candidates("/Replays/Game A/Clip 1.mp4"), (Strings{"clip_1", "game_a_clip_1", "replays_game_a_clip_1"}));
  // The plain name comes first, then each candidate puts one more parent folder in front. Three
  // folders are the most that are used, so "a" never appears.
  EXPECT_EQ(util::slug_candidates("/a/b/c/d/x.mp4"), (Strings{"x", "d_x", "c_d_x", "b_c_d_x"}));
  EXPECT_EQ(util::slug_candidates("x.mp4"), (Strings{"x"}));
  // The root directory adds no candidate.
  EXPECT_EQ(util::slug_candidates("/x.mp4"), (Strings{"x"}));
  // "." components and repeated separators name the same folders.
  for (const char* same : {"/Replays/./Game A/Clip 1.mp4", "/./Replays//Game A/./Clip 1.mp4"}) {
    EXPECT_EQ(util::slug_candidates(same), (Strings{"clip_1", "game_a_clip_1", "replays_game_a_clip_1"})) << same;
  }
  // A folder whose name slugifies to nothing adds nothing new.
  EXPECT_EQ(util::slug_candidates("/日本/x.mp4"), (Strings{"x"}));
}

// A slug folder in `work` whose probe.json names `source`.
void own(const support::Scratch& s, const std::string& slug, const std::string& source) {
  // The source goes into the JSON text as it is, so it must not contain quotes or backslashes.
  s.write("work/" + slug + "/probe.json", "{\"source\":\"" + source + "\"}");
}

TEST(UtilSyncLibrary, Assignment) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> folders;  // slug, source
    Strings extra_folders;
    Strings clips;
    Strings slugs;
  };
  // A plain name wanted by two clips goes to neither unless a record already gives it to one. In
  // "no level separates" both clips offer x, r_x and a_r_x; the first takes r_x and the second
  // moves on to a_r_x. When candidates run out, a number is added: "listed twice" shares x, gives
  // r_x away and ends at r_x_2.
  for (const auto& c : std::vector<Case>{
           {"siblings share a name", {}, {}, {"/R/A/x.mp4", "/R/B/x.mp4"}, {"a_x", "b_x"}},
           {"kept folder", {{"x", "/R/A/x.mp4"}}, {}, {"/R/A/x.mp4", "/R/B/x.mp4"}, {"x", "b_x"}},
           {"kept although listed second", {{"x", "/R/B/x.mp4"}}, {}, {"/R/A/x.mp4", "/R/B/x.mp4"}, {"a_x", "x"}},
           {"taken name numbered", {{"x", "/Other/x.mp4"}}, {}, {"/x.mp4"}, {"x_2"}},
           {"numbered twice", {{"x", "/O1/x.mp4"}, {"x_2", "/O2/x.mp4"}}, {}, {"/x.mp4"}, {"x_3"}},
           {"no level separates", {}, {}, {"A/R/x.mp4", "/A/R/x.mp4"}, {"r_x", "a_r_x"}},
           {"listed twice", {}, {}, {"/R/x.mp4", "/R/x.mp4"}, {"r_x", "r_x_2"}},
           {"numbered folder guards its base", {}, {"abc_v2"}, {"/abc.mp4"}, {"abc_2"}},
           {"base of a numbered name", {}, {"abc"}, {"/abc_v2.mp4"}, {"abc_v2_2"}},
           {"folder without record is free", {}, {"y"}, {"/y.mp4"}, {"y"}},
           {"lone clip plain", {}, {}, {"/R/Clip 1.mp4"}, {"clip_1"}},
       }) {
    support::Scratch s;
    fs::create_directories(s / "work");
    for (const auto& [slug, source] : c.folders) own(s, slug, source);
    // These folders get no probe.json. An exact match such as "y" is free to use, but "abc" and
    // "abc_v2" still block each other, because one reads as a numbered variant of the other.
    for (const auto& folder : c.extra_folders) fs::create_directories(s / "work" / folder);
    std::vector<fs::path> clips(c.clips.begin(), c.clips.end());
    // Slugs come back in the order of the clips, one position for each, whichever clip had first
    // claim to a name.
    EXPECT_EQ(util::sync_library(clips, s / "work"), c.slugs) << c.name;
  }
}

TEST(UtilSyncLibrary, ListedTwiceGetsTwoDifferentSlugs) {
  support::Scratch s;
  auto clip = s.write("R/x.mp4", "1");
  auto slugs = util::sync_library({clip, clip}, s / "work");
  ASSERT_EQ(slugs.size(), 2u);
  EXPECT_NE(slugs[0], slugs[1]);
  // Once its folder exists the clip keeps its slug, listed once or twice.
  own(s, slugs[0], clip.string());
  // A lone clip without a record would get its plain name, so keeping the earlier slug shows that
  // the record decides.
  EXPECT_EQ(util::sync_library({clip}, s / "work"), Strings{slugs[0]});
  auto again = util::sync_library({clip, clip}, s / "work");
  EXPECT_EQ(again[0], slugs[0]);
  EXPECT_NE(again[1], slugs[0]);
}

TEST(UtilSyncLibrary, UnreadableWorkFolderCountsAsEmpty) {
  support::Scratch s;
  // A regular file stands where the work folder should be. The expected slugs match those for two
  // siblings and an empty work folder.
  s.write("work", "not a folder");
  EXPECT_EQ(util::sync_library({"/R/A/x.mp4", "/R/B/x.mp4"}, s / "work"), (Strings{"a_x", "b_x"}));
}

// A library large enough that its records are read on several threads:
// every clip still gets the folder that names it, and the clip that owns
// no folder still takes the next free name.
TEST(UtilSyncLibrary, LargeLibraryKeepsEveryOwnedFolder) {
  support::Scratch s;
  std::vector<fs::path> clips;
  Strings expected;
  // Makes 1400 owned folders. The plain name belongs to the B clip although the A clip is listed
  // first, so handing out names in list order would give the wrong answer.
  for (int i = 0; i < 700; ++i) {
    const std::string name = "x" + std::to_string(i);
    clips.push_back("/R/A/" + name + ".mp4");
    clips.push_back("/R/B/" + name + ".mp4");
    // B's clip owns the plain name; A's has its folder-prefixed one.
    own(s, name, "/R/B/" + name + ".mp4");
    own(s, "a_" + name, "/R/A/" + name + ".mp4");
    expected.push_back("a_" + name);
    expected.push_back(name);
  }
  // The plain x5 is owned by the clip in B, so this clip without a folder takes its next
  // candidate, c_x5.
  clips.push_back("/R/C/x5.mp4");
  expected.push_back("c_x5");
  util::RecordCache records;
  EXPECT_EQ(util::sync_library(clips, s / "work", &records), expected);
  // The cache is keyed by slug and holds optionals, so the entry and then its value are checked
  // before the source is read.
  ASSERT_TRUE(records.count("a_x699"));
  ASSERT_TRUE(records.at("a_x699"));
  EXPECT_EQ(records.at("a_x699")->source, "/R/A/x699.mp4");
}

// Records are remembered between listings, but never past a change of
// their files: a record rewritten in place with the same size and second, a
// record replaced by another file, a manifest added or removed.
TEST(UtilSyncLibrary, ListingsSeeEveryChangeOfARecord) {
  support::Scratch s;
  const fs::path clip = "/R/A/x.mp4";
  // The durations used below all have four characters, so a rewritten record keeps its exact byte
  // length.
  auto probe = [&](const std::string& duration) {
    return "{\"source\":\"" + clip.string() + "\",\"size_bytes\":1,\"duration\":" + duration + "}";
  };
  // Starts each listing with an empty cache, so the record returned was supplied by that call and
  // not left over from the one before.
  auto listed = [&] {
    util::RecordCache records;
    EXPECT_EQ(util::sync_library({clip}, s / "work", &records), Strings{"x"});
    return records.count("x") ? records.at("x") : std::nullopt;
  };
  const fs::path file = s.write("work/x/probe.json", probe("10.5"));
  ASSERT_TRUE(listed());
  EXPECT_EQ(listed()->duration, 10.5);
  EXPECT_FALSE(listed()->has_manifest);

  {  // in place, same size, same second
    // The times must be read before the rewrite, so they can be put back after it.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Opening for both reading and writing keeps the file and its length instead of truncating it.
    // The temporary stream closes at the end of this statement, so the data is written before the
    // times are restored.
    std::ofstream(file, std::ios::in | std::ios::out) << probe("20.5");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Size and modification time now equal the old ones, down to the nanosecond field. The file's
    // change time cannot be set this way and still moves, so a check on size and modification time
    // alone would return the old 10.5.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  EXPECT_EQ(listed()->duration, 20.5);

  s.write("work/x/probe.json.tmp", probe("30.5"));
  // The rename puts a different file under the same path, which is how a record is replaced in one
  // step.
  fs::rename(s / "work/x/probe.json.tmp", file);
  EXPECT_EQ(listed()->duration, 30.5);

  // The manifest is empty, so only has_manifest may change; the probe still supplies the record.
  s.write("work/x/manifest.json", "{}");
  EXPECT_TRUE(listed()->has_manifest);
  fs::remove(s / "work/x/manifest.json");
  EXPECT_FALSE(listed()->has_manifest);

  fs::remove(file);
  // With probe and manifest both gone there is no record, yet the clip still gets "x", which
  // listed() checks on each call.
  EXPECT_FALSE(listed());
}

TEST(UtilForEachIndex, EveryIndexOnceAndFailuresReachTheCaller) {
  // Includes zero, where no item may run, and sizes on either side of a round number, where
  // splitting work into blocks could skip or repeat an index.
  for (size_t count : {0u, 1u, 255u, 256u, 1000u, 1001u}) {
    std::vector<std::atomic<int>> calls(count);
    util::for_each_index(count, [&](size_t i) { ++calls[i]; });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
  }
  // An exception leaving a std::thread's function ends the program, so a failure in an item has to
  // be caught and thrown again in the calling thread.
  EXPECT_THROW(util::for_each_index(1000, [](size_t i) {
                 if (i == 777) throw std::runtime_error("item failed");
               }),
               std::runtime_error);
}

// The threads are shared between calls: callers on several threads at once,
// calls made from inside an item, and a failing call beside them all finish
// with every index done once.
TEST(UtilForEachIndex, CallsAtOnceAndFromInsideAnItem) {
  constexpr size_t kOuter = 64, kInner = 300;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> calls(4);
  // Atomics can be neither copied nor moved, so each vector is built at full size and then moved
  // as a whole.
  for (auto& each : calls) each = std::vector<std::atomic<int>>(kOuter * kInner);
  for (size_t c = 0; c < calls.size(); ++c) {
    // The loop counter c is copied because it changes while the threads run. The rest is shared by
    // reference, so calls must keep its size until the joins.
    callers.emplace_back([&, c] {
      // Each outer item starts an inner loop and waits for it, so progress must not depend on
      // another thread being free. Item i owns the 300 counters from i * kInner, giving each pair
      // of i and j its own counter.
      util::for_each_index(
          kOuter, [&](size_t i) { util::for_each_index(kInner, [&](size_t j) { ++calls[c][i * kInner + j]; }, 16); },
          4);
    });
  }
  // Runs on the test's own thread while the callers are busy. Ten items can throw, at 7, 107 and
  // so on to 907, but the caller sees a single exception.
  EXPECT_THROW(util::for_each_index(1000, [](size_t i) {
                 if (i % 100 == 7) throw std::runtime_error("item failed");
               }),
               std::runtime_error);
  // The counters are read only after the joins, when no caller can still be adding to them.
  for (auto& caller : callers) caller.join();
  for (const auto& each : calls) {
    for (const auto& count : each) ASSERT_EQ(count.load(), 1);
  }
}

}  // namespace

namespace {

// The longest name the engine program makes from a slug: a numbered
// variant's partial video.
bool longest_name_fits(const std::string& slug) {
  // The suffix takes 18 bytes, so within the usual 255-byte limit for a file name a slug may have
  // at most 237.
  return (slug + "_v99_9x16.part.mp4").size() <= 255;
}

}  // namespace

TEST(UtilSlugs, LongNamesGiveSlugsWhoseNamesFitAndStayUnique) {
  const std::string long_stem(251, 'a');  // with ".mp4", a 255-byte file name
  const std::string two_cuts(239, 'b');   // 243 bytes with ".mp4"
  // Mixes long runs with spaces and brackets, so that shortening falls near the underscores they
  // become. A cut that ended on one would fail the check for a trailing underscore.
  const std::string mixed = std::string(230, 'c') + " (final cut) " + std::string(40, 'd');
  for (const std::string& stem : {long_stem, two_cuts, mixed}) {
    const std::string slug = util::slug_from_name("/R/" + stem + ".mp4");
    EXPECT_TRUE(util::valid_slug(slug)) << slug;
    EXPECT_TRUE(longest_name_fits(slug)) << slug.size();
    EXPECT_NE(slug.back(), '_');
    // Folder prefixes make these candidates longer still, so the bound has to hold after the
    // prefix is added.
    for (const std::string& candidate : util::slug_candidates("/Rec/Game/" + stem + ".mp4")) {
      EXPECT_TRUE(util::valid_slug(candidate)) << candidate;
      EXPECT_TRUE(longest_name_fits(candidate)) << candidate.size();
    }
  }
  // A slug too long for the names is refused like any other bad slug.
  EXPECT_TRUE(util::valid_slug(std::string(util::MAX_SLUG_BYTES, 'x')));
  EXPECT_FALSE(util::valid_slug(std::string(util::MAX_SLUG_BYTES + 1, 'x')));

  // Clips whose long names differ only after the cut still get names of
  // their own: shortened, then numbered, each within the bound.
  support::Scratch s;
  std::vector<fs::path> clips;
  // The three stems share their first 251 characters and differ only in the last. These files are
  // never created; only their paths are used.
  for (const char* tail : {"1", "2", "3"}) clips.push_back("/R/" + long_stem + tail + ".mp4");
  const auto slugs = util::sync_library(clips, s / "work");
  ASSERT_EQ(slugs.size(), 3u);
  // A set drops duplicates, so a size of three proves the slugs differ. The checks below show that
  // the added numbers did not push a slug past the bound.
  EXPECT_EQ(std::set<std::string>(slugs.begin(), slugs.end()).size(), 3u);
  for (const std::string& slug : slugs) {
    EXPECT_TRUE(util::valid_slug(slug)) << slug;
    EXPECT_TRUE(longest_name_fits(slug)) << slug.size();
  }
}
