// The page's clip list: listing, slugs, own records, outputs and same-named
// clips made elsewhere.
#include "app/clips.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "engine/strict_json.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;

using support::set_mtime;

// The reply's text, checked against the whole object written at once.
std::string listing_text(const fs::path& root, const fs::path& folder, bool deep) {
  // Besides returning the text for the caller to compare, this checks that the two writers agree
  // on a listing that came from a real scan.
  const auto listing = main::scan_clips(root, folder, deep);
  const std::string text = main::clip_listing_text(listing);
  EXPECT_EQ(text, strict_json::write_compact(main::clip_listing_json(listing)));
  return text;
}

// Written clip by clip on several threads, the text is the whole object's:
// long lists, escapes, text that is not UTF-8, numbers that are not finite.
TEST(ListClips, TextClipByClipIsTheWholeObject) {
  // An empty list and a single clip test where the separating commas go; 700 clips give the writer
  // enough work to share out, so pieces joined in the wrong order would show.
  for (size_t count : {size_t{0}, size_t{1}, size_t{700}}) {
    for (bool truncated : {false, true}) {
      main::ClipListing listing;
      listing.truncated = truncated;
      for (size_t i = 0; i < count; ++i) {
        main::ClipInfo clip;
        // The path mixes a quote, a backslash, a newline and the byte 0xFF, which cannot occur in
        // UTF-8, so escaping and the handling of bad bytes must match in both writers.
        clip.path = "/R/\"q\"\\" + std::to_string(i) + "\n\xff.mp4";
        clip.name = "n\u00e9" + std::to_string(i);
        clip.rel = clip.name;
        clip.slug = "s" + std::to_string(i);
        // The fields vary with different divisors, so neighbouring clips differ and a value
        // written under the wrong clip changes the text. At i = 15, for instance, the size is NaN
        // and the duration infinite, while done and same_name are false.
        clip.size_mb = i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : 0.1 * static_cast<double>(i);
        clip.modified = static_cast<int64_t>(i) * 1000;
        clip.duration = i % 5 == 0 ? std::numeric_limits<double>::infinity() : 31.5;
        clip.done = i % 2 == 0;
        clip.same_name = i % 7 == 0;
        listing.clips.push_back(std::move(clip));
      }
      EXPECT_EQ(main::clip_listing_text(listing), strict_json::write_compact(main::clip_listing_json(listing)))
          << count << " " << truncated;
    }
  }
}

TEST(ListClips, MissingFolderIsAnEmptyUntruncatedList) {
  support::Scratch s;
  for (bool deep : {false, true}) {
    EXPECT_EQ(listing_text(s.path(), s / "nope", deep), R"({"clips":[],"truncated":false})");
  }
}

TEST(ListClips, DeepListingStopsAt3000) {
  support::Scratch s;
  // 3001 clips spread over g0 to g9 are one more than the limit, so the deep scan has to cut the
  // list and say so.
  for (int i = 0; i < 3001; ++i) {
    s.write("R/g" + std::to_string(i % 10) + "/c" + std::to_string(i) + ".mp4", "");
  }
  // These five lie directly in R. The flat scan sees them and none of the 3001 below, so its own
  // count stays far under the limit and it must not report truncation.
  for (int i = 0; i < 5; ++i) s.write("R/top" + std::to_string(i) + ".mkv", "");
  auto deep = main::scan_clips(s / "root", s / "R", true);
  EXPECT_EQ(deep.clips.size(), 3000u);
  EXPECT_TRUE(deep.truncated);
  auto flat = main::scan_clips(s / "root", s / "R", false);
  EXPECT_EQ(flat.clips.size(), 5u);
  EXPECT_FALSE(flat.truncated);
}

TEST(ListClips, TheProgramsOwnFoldersAreNeverClips) {
  support::Scratch s;
  s.write("R/mine.mp4", "");
  s.write("R/Game/also mine.mkv", "");
  // The data folder inside the listed folder, with made videos, partial
  // files and previews; an output folder configured elsewhere inside it too.
  for (const char* own : {"R/data/out/a_9x16.mp4", "R/data/out/a_9x16.part.mp4", "R/data/out/previews/frame_0123456789abcdef.mp4",
                          "R/data/out/previews/excerpt.mp4", "R/data/work/a/x.mp4", "R/data/stray.mp4",
                          "R/made/b_9x16.mp4"}) {
    s.write(own, "");
  }
  // R/data acts as the data root here, so its config folder is where the scan reads the paths.
  // This line makes R/made the output folder, which is why R/made/b_9x16.mp4 must be hidden
  // although it lies outside R/data.
  s.write("R/data/config/local.toml", "[paths]\nout = \"" + (s / "R/made").string() + "\"\n");
  // Sorting drops the listing's newest-first order, which would otherwise depend on how quickly
  // the files above were written.
  auto names = [](const main::ClipListing& listing) {
    std::vector<std::string> out;
    for (const auto& clip : listing.clips) out.push_back(clip.rel);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(main::scan_clips(s / "R/data", s / "R", true)),
            (std::vector<std::string>{"Game/also mine.mkv", "mine.mp4"}));
  // Listing one of those folders itself, or a folder inside one, shows nothing.
  for (const char* own : {"R/data", "R/data/out", "R/data/out/previews", "R/made", "R/data/work/a"}) {
    // Flat and deep scans are both tried, since a check made only while descending into subfolders
    // would miss a listing that starts inside an excluded folder.
    for (bool deep : {false, true}) {
      EXPECT_TRUE(main::scan_clips(s / "R/data", s / own, deep).clips.empty()) << own << " " << deep;
    }
  }
  // The same folder reached through a link is still the program's own.
  fs::create_directory_symlink(s / "R/data/out", s / "outlink");
  EXPECT_TRUE(main::scan_clips(s / "R/data", s / "outlink", false).clips.empty());
}

TEST(ListClips, EntryFieldsAndKeyOrder) {
  support::Scratch s;
  // 524288 bytes are exactly half of 1048576, so size_mb must print as 0.5 with no rounding.
  auto clip = s.write("R/Game/My Clip.mp4", std::string(1048576 / 2, 'x'));
  set_mtime(clip, 1700000000);
  auto deep = main::scan_clips(s / "root", s / "R", true);
  ASSERT_EQ(deep.clips.size(), 1u);
  // The whole text is compared, which pins the key order as well as the values. No work records
  // exist for this clip, hence the zero duration and both flags false.
  EXPECT_EQ(strict_json::write_compact(main::clip_info_json(deep.clips[0])),
            "{\"path\":\"" + clip.string() +
                "\",\"name\":\"My Clip.mp4\",\"rel\":\"Game/My Clip.mp4\",\"slug\":\"my_clip\",\"size_mb\":0.5,"
                "\"modified\":1700000000,\"duration\":0.0,\"done\":false,\"same_name\":false}");
  // rel is relative to the folder that was listed, so listing R/Game itself leaves just the file
  // name.
  auto flat = main::scan_clips(s / "root", s / "R/Game", false);
  ASSERT_EQ(flat.clips.size(), 1u);
  EXPECT_EQ(flat.clips[0].rel, "My Clip.mp4");
  // Listed through a folder path with a trailing separator.
  EXPECT_EQ(main::scan_clips(s / "root", (s / "R").string() + "/", true).clips[0].rel, "Game/My Clip.mp4");
}

TEST(ListClips, NewestFirstAndEqualTimesKeepPathOrder) {
  support::Scratch s;
  // b is written before a with the same time, so neither creation order nor time alone gives the
  // expected a, b; the tie has to be settled by path.
  for (auto [name, time] : std::vector<std::pair<std::string, time_t>>{
           {"b.mp4", 200}, {"a.mp4", 200}, {"c.mp4", 300}, {"d.mp4", 100}}) {
    set_mtime(s.write("R/" + name, ""), time);
  }
  std::vector<std::string> order;
  for (const auto& clip : main::scan_clips(s / "root", s / "R", false).clips) order.push_back(clip.name);
  EXPECT_EQ(order, (std::vector<std::string>{"c.mp4", "a.mp4", "b.mp4", "d.mp4"}));
}

// A data root with the default folders; `made` writes a clip's work records.
struct Library {
  support::Scratch s;
  fs::path root = s / "root";
  fs::path work = root / "work";
  fs::path out = root / "out";
  // The source is pasted in without escaping, so it must hold no quotes or backslashes. Whatever
  // is passed as extra lands inside the object after the duration and has to begin with a comma.
  void probe(const std::string& slug, const fs::path& source, const std::string& extra = "") {
    s.write("root/work/" + slug + "/probe.json",
            "{\"source\":\"" + source.string() + "\",\"duration\":12.5" + extra + "}");
  }
  // The clip path goes through the JSON writer because one test stores a path with backslashes.
  // The duration of 3 differs from the 12.5 in probe.json, so a test can tell which record a
  // duration was read from.
  void manifest(const std::string& slug, const std::string& clip, uint64_t size) {
    s.write("root/work/" + slug + "/manifest.json",
            "{\"clip\":" + nlohmann::json(clip).dump() + ",\"media\":{\"size_bytes\":" + std::to_string(size) +
                ",\"duration\":3}}");
  }
  void output(const std::string& name) { s.write("root/out/" + name, ""); }
  // Expects exactly one clip. On an empty listing it records the failure and returns a blank
  // entry, so the caller's checks still run without reading past the end.
  main::ClipInfo only(const fs::path& folder) {
    auto listing = main::scan_clips(root, folder, false);
    EXPECT_EQ(listing.clips.size(), 1u);
    return listing.clips.empty() ? main::ClipInfo{} : listing.clips[0];
  }
};

TEST(ListClips, ProbeWithoutManifestIsNotDone) {
  Library lib;
  auto clip = lib.s.write("R/x.mp4", "1");
  lib.probe("x", clip);
  // The output is there and the probe names this clip, so the missing manifest is the one thing
  // that keeps it from being done.
  lib.output("x_9x16.mp4");
  auto info = lib.only(lib.s / "R");
  EXPECT_EQ(info.slug, "x");
  EXPECT_EQ(info.duration, 12.5);
  EXPECT_FALSE(info.done);
}

TEST(ListClips, DoneNeedsTheManifestAndTheFirstOutput) {
  struct Case {
    std::vector<std::string> outputs;
    bool done;
  };
  // Either the plain name or the v1 name counts as the first output. With v2 and v3 present but
  // neither of those, the clip is not done, so finding some output with the right slug is not
  // enough.
  for (const auto& c : std::vector<Case>{{{"x_9x16.mp4"}, true},
                                         {{"x_v1_9x16.mp4"}, true},
                                         {{"x_v2_9x16.mp4", "x_v3_9x16.mp4"}, false},
                                         {{}, false}}) {
    Library lib;
    auto clip = lib.s.write("R/x.mp4", "1");
    lib.probe("x", clip);
    lib.manifest("x", clip.string(), 1);
    for (const auto& name : c.outputs) lib.output(name);
    EXPECT_EQ(lib.only(lib.s / "R").done, c.done) << (c.outputs.empty() ? "" : c.outputs[0]);
  }
}

// A folder large enough to be read on several threads: each entry still
// carries its own clip's record, output and size.
TEST(ListClips, LargeFolderEntriesStayWithTheirClips) {
  Library lib;
  for (int i = 0; i < 600; ++i) {
    const std::string slug = "c" + std::to_string(i);
    // Clip i is i bytes long, so its size identifies it and an entry that picked up a neighbour's
    // size is caught.
    auto clip = lib.s.write("R/" + slug + ".mp4", std::string(static_cast<size_t>(i), 'x'));
    set_mtime(clip, 1700000000 + i);
    // The remainder decides the records: 0 has none, 1 has records and an output, 2 has records
    // but no output. Clip 4 is therefore done, clip 5 has a duration but is not done, and clip 6
    // has neither.
    if (i % 3 == 0) continue;
    lib.probe(slug, clip);
    lib.manifest(slug, clip.string(), static_cast<uint64_t>(i));
    if (i % 3 == 1) lib.output(slug + "_9x16.mp4");
  }
  const auto listing = main::scan_clips(lib.root, lib.s / "R", false);
  ASSERT_EQ(listing.clips.size(), 600u);
  for (size_t k = 0; k < listing.clips.size(); ++k) {
    // Clip i was given the time 1700000000 + i, so entry 0 is clip 599 and entry 599 is clip 0.
    const int i = 599 - static_cast<int>(k);  // newest first
    const auto& info = listing.clips[k];
    ASSERT_EQ(info.name, "c" + std::to_string(i) + ".mp4");
    EXPECT_EQ(info.slug, "c" + std::to_string(i));
    // Dividing a small whole number by a power of two is exact in a double, so plain equality
    // works here.
    EXPECT_EQ(info.size_mb, i / 1048576.0) << info.name;
    EXPECT_EQ(info.duration, i % 3 == 0 ? 0.0 : 12.5) << info.name;
    EXPECT_EQ(info.done, i % 3 == 1) << info.name;
  }
}

TEST(ListClips, SameNameMadeElsewhere) {
  struct Case {
    uint64_t recorded;
    std::string stored;
    bool same_name;
  };
  // A match needs both the recorded size and the file name: 101 bytes against the 100 on disk
  // fails, as does y.mp4. Case is ignored, a backslash also separates folders, and a stored path
  // ending in a slash has no file name to match.
  for (const auto& c : std::vector<Case>{{100, "/Old/X.MP4", true},
                                         {101, "/Old/X.MP4", false},
                                         {100, "D:\\Old\\x.mp4", true},
                                         {100, "/Old/y.mp4", false},
                                         {100, "/Old/", false}}) {
    Library lib;
    lib.s.write("New/x.mp4", std::string(100, 'x'));
    lib.manifest("x", c.stored, c.recorded);
    auto info = lib.only(lib.s / "New");
    // The slug x belongs to the recorded clip, so the new one gets another slug and takes over
    // neither its done state nor its duration; same_name is all that links them.
    EXPECT_NE(info.slug, "x");
    EXPECT_FALSE(info.done);
    EXPECT_EQ(info.duration, 0.0);
    EXPECT_EQ(info.same_name, c.same_name) << c.stored << " " << c.recorded;
  }
}

TEST(ListClips, ConfiguredFoldersAndAConfigurationThatDoesNotLoad) {
  Library lib;
  auto clip = lib.s.write("R/x.mp4", "1");
  // The configured work folder is used...
  lib.s.write("root/config/local.toml", "[paths]\nwork = \"elsewhere\"\n");
  // The relative work path is resolved against the data root. The duration of 7 differs from the
  // 12.5 that probe() writes, so the value shows which work folder was read.
  lib.s.write("root/elsewhere/x/probe.json", "{\"source\":\"" + clip.string() + "\",\"duration\":7}");
  EXPECT_EQ(lib.only(lib.s / "R").duration, 7.0);
  // ...and a configuration that does not parse falls back to "work".
  lib.s.write("root/config/local.toml", "[paths\n");
  // The record under root/elsewhere is still on disk, so reading 12.5 now proves that the scan
  // went back to the default folder.
  lib.probe("x", clip);
  EXPECT_EQ(lib.only(lib.s / "R").duration, 12.5);
}

TEST(ListClips, ADotInTheFolderPathKeepsTheSlugs) {
  // Made together with another "lib/x.mp4", the clip took its grandparent's name.
  Library lib;
  auto clip = lib.s.write("S/clips/lib/x.mp4", "1");
  lib.probe("clips_lib_x", clip);
  lib.manifest("clips_lib_x", clip.string(), 1);
  lib.output("clips_lib_x_9x16.mp4");
  // Each spelling names the same folder. Taken literally, S/clips/./lib would give "." as the
  // grandparent instead of clips; the slug would change and the records made under clips_lib_x
  // would no longer be found.
  for (const fs::path& folder : {lib.s / "S/clips/lib", lib.s / "S/clips/./lib", lib.s / "S/./clips/lib/."}) {
    auto info = lib.only(folder);
    EXPECT_EQ(info.slug, "clips_lib_x") << folder;
    EXPECT_TRUE(info.done) << folder;
  }
  // Here the dot comes before the listed folder and the clip is found by descending, so the deep
  // scan must tidy the path as well.
  auto deep = main::scan_clips(lib.root, lib.s / "S/./clips", true);
  ASSERT_EQ(deep.clips.size(), 1u);
  EXPECT_EQ(deep.clips[0].slug, "clips_lib_x");
}

TEST(ListClips, OnlyRegularFilesWithNamesThatOpenAgain) {
  Library lib;
  lib.s.write("R/ok.mp4", "1");
  lib.s.write("R/deeper/ok2.mp4", "1");
  // A name that is not UTF-8 would come back from the page as another name.
  lib.s.write("R/bad\xff.mp4", "1");
  // Opening a FIFO for reading blocks until something opens it for writing. The names end in .mp4
  // so that the scan considers them, and it must turn them down by file type without opening them.
  const auto fifo = support::make_fifo(lib.s, "R/fifo.mp4");
  support::make_fifo(lib.s, "R/deeper/fifo2.mp4");
  fs::create_symlink(lib.s / "R/ok.mp4", lib.s / "R/link.mp4");
  for (bool deep : {false, true}) {
    main::ClipListing listing;
    // The scan runs inside this guard, so one that blocks on the FIFO fails the test instead of
    // hanging it.
    EXPECT_TRUE(support::returns_without_a_writer(fifo, [&] { listing = main::scan_clips(lib.root, lib.s / "R", deep); }));
    std::vector<std::string> names;
    for (const auto& clip : listing.clips) names.push_back(clip.rel);
    std::sort(names.begin(), names.end());
    // The flat listing follows links to files; the tree scan skips links.
    const std::vector<std::string> expected =
        deep ? std::vector<std::string>{"deeper/ok2.mp4", "ok.mp4"} : std::vector<std::string>{"link.mp4", "ok.mp4"};
    EXPECT_EQ(names, expected);
  }
}

TEST(Pickers, VideoFilter) {
  // The first entry of this list is also the order the dialog receives, so the comparison covers
  // order as well as content.
  auto filter = main::video_filter();
  EXPECT_EQ(filter.name, "Video");
  EXPECT_EQ(filter.extensions, (std::vector<std::string>{"mp4", "mkv", "mov", "flv", "ts", "webm", "avi"}));
}

}  // namespace
