/*
 * Checks the parts of setup that can be judged from small files and fixed tables: which items are
 * still to fetch, when a root counts as ready, which folder becomes the data root, and how
 * archives, digests and graphics card answers are read. Tests that touch the disk build a tree in
 * scratch folders, usually through write_file, and pass its paths on directly or inside a
 * SetupContext. The readiness tests change one file at a time and ask again, so the order of their
 * steps is part of what they prove. Pure rules are checked from tables of cases instead, with the
 * failing row printed.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/setup.hpp"
#include "engine/gpu.hpp"
#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using TempDir = support::Scratch;

// Creates missing parents and replaces old content, so a test can call it again on the same path
// to change a file. The temporary stream closes at the end of the statement, so the text is
// written out before the next call reads it. An empty text still leaves an empty file behind.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {

// Only fills in the struct; nothing is created on disk. Tests that ask about download items alone
// can leave the resources empty, while those that hash requirements or copy shipped files must
// pass them.
setup::SetupContext context_at(const fs::path& root, bool nvidia, const fs::path& resources = {}) {
  setup::SetupContext context;
  context.root = root;
  context.resources = resources;
  context.nvidia = nvidia;
  return context;
}

// The table's items plus what the Python environment takes here: the venv
// over the distribution's Python, whatever the graphics card.
TEST(SetupItems, NeedOnAFreshMachineIsTheTablePlusThePythonEstimate) {
  TempDir root;
  const auto& table = setup::windows_download_items();
  // Other tests pick items by position, such as 0 for FFmpeg, and the sums below cover the whole
  // table, so a changed table means revisiting these numbers too.
  ASSERT_EQ(table.size(), 12u);
  // The root is empty, so no check file hides an item. The two totals differ by 613'817'963 bytes,
  // which is items 6 and 7 together less item 8, the ones the card decides.
  EXPECT_EQ(setup::setup_status(context_at(root.path(), true), true, table).need_bytes,
            12'849'047'943u + setup::kPythonBytes);
  EXPECT_EQ(setup::setup_status(context_at(root.path(), false), true, table).need_bytes,
            12'235'229'980u + setup::kPythonBytes);
  // Both sums above use the constant on each side of the comparison, so they would still pass if
  // it changed; this line pins its value.
  EXPECT_EQ(setup::kPythonBytes, 25'000'000u);
}

TEST(SetupItems, TheCheckFileAloneDecidesWhetherAnItemIsInstalled) {
  TempDir root;
  const auto& ffmpeg = setup::windows_download_items()[0];
  auto context = context_at(root.path(), false);
  // The main program is there with content, yet the item is still needed, because the file looked
  // for is ffprobe.exe.
  write_file(root / "tools/ffmpeg/bin/ffmpeg.exe", "x");
  EXPECT_TRUE(setup::item_needed(context, ffmpeg));
  // An empty file is enough: presence decides, not size or content. Removing ffmpeg.exe afterwards
  // does not bring the item back either.
  write_file(root / "tools/ffmpeg/bin/ffprobe.exe", "");
  EXPECT_FALSE(setup::item_needed(context, ffmpeg));
  fs::remove(root / "tools/ffmpeg/bin/ffmpeg.exe");
  EXPECT_FALSE(setup::item_needed(context, ffmpeg));
}

TEST(SetupItems, GpuKindSelectsTheRuntimeArchives) {
  TempDir root;
  const auto& table = setup::windows_download_items();
  // Answers the table positions still needed in an empty root, so only the card can keep an item
  // out of the list.
  auto needed = [&](bool nvidia) {
    std::vector<size_t> indexes;
    for (size_t i = 0; i < table.size(); ++i) {
      if (setup::item_needed(context_at(root.path(), nvidia), table[i])) indexes.push_back(i);
    }
    return indexes;
  };
  // Nine items are common to both lists. An NVIDIA card adds 6 and 7, and anything else adds 8 in
  // their place.
  EXPECT_EQ(needed(true), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11}));
  EXPECT_EQ(needed(false), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11}));
}

TEST(SetupItems, SplitPutsFfmpegFirstAndKeepsOrder) {
  const auto& table = setup::windows_download_items();
  std::vector<const setup::DownloadItem*> all;
  for (const auto& item : table) all.push_back(&item);
  // FFmpeg sits in the middle of the input, so the split has to pull it out rather than just cut
  // the list. The rest is compared by pointer, which proves that the same table entries come back
  // as 3 then 9.
  auto [first, rest] = setup::split_ffmpeg_first({all[3], all[0], all[9]});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->label, "FFmpeg");
  EXPECT_EQ(rest, (std::vector<const setup::DownloadItem*>{all[3], all[9]}));
  auto [none, same] = setup::split_ffmpeg_first({all[1], all[2]});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same.size(), 2u);
  auto [a, b] = setup::split_ffmpeg_first({});
  EXPECT_TRUE(a.empty() && b.empty());
}

TEST(SetupItems, ProgramArchivesNeverRelyOnAnUnverifiedSource) {
  for (const auto& item : setup::windows_download_items()) {
    // Only items holding programs must have a digest on their first source; data items may go
    // without.
    if (!item.holds_programs) continue;
    EXPECT_TRUE(item.sources.front().sha256.has_value()) << item.dest;
  }
  // FFmpeg's second source has no digest, which is why the loop looks at the front source alone:
  // the order of the sources matters.
  EXPECT_FALSE(setup::windows_download_items()[0].sources[1].sha256.has_value());
  // The list for the platform this test runs on is empty, so the Windows table has to be asked for
  // by name.
  EXPECT_TRUE(setup::download_items().empty());
}

TEST(SetupItems, WindowsRuntimeCheckNeedsAllThreeLibraries) {
  TempDir system;
  EXPECT_FALSE(setup::vc_runtime_present_in(system.path()));
  write_file(system / "System32/vcruntime140.dll", "");
  write_file(system / "System32/vcruntime140_1.dll", "");
  // Two of the three libraries are present here, and that must still count as missing.
  EXPECT_FALSE(setup::vc_runtime_present_in(system.path()));
  write_file(system / "System32/msvcp140.dll", "");
  EXPECT_TRUE(setup::vc_runtime_present_in(system.path()));
  EXPECT_TRUE(setup::vc_runtime_present());
}

TEST(SetupStatus, NotInstalledIsReadyAndReadinessNeedsThePythonEnvironment) {
  TempDir root, resources;
  write_file(resources / "runtime/requirements.txt", "numpy\n");
  auto context = context_at(root.path(), false, resources.path());
  // With installed false the root is not looked at for readiness: it is empty, yet the status is
  // ready and asks for no bytes.
  auto status = setup::setup_status(context, false, setup::windows_download_items());
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.need_bytes, 0u);

  // An empty item list leaves the Python environment as the only thing that can be missing, so
  // need_bytes is exactly its estimate.
  status = setup::setup_status(context, true, {});
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.need_bytes, setup::kPythonBytes);
  EXPECT_EQ(status.gpu, "other");

  write_file(setup::python_interpreter(root.path()), "");
  write_file(setup::requirements_stamp(root.path()), setup::requirements_hash(context));
  // A stamp alone, without the record of the check that passed (an older
  // setup wrote it before checking), is not ready; nothing is left to fetch.
  status = setup::setup_status(context, true, {});
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.need_bytes, 0u);

  // The record names the face models as they are now; without them there is
  // no record to match.
  EXPECT_EQ(setup::expected_check_record(context), std::nullopt);
  write_file(root / "models/vision/haarcascade_frontalface_default.xml", "face");
  write_file(root / "models/vision/face_detection_front_128x128_barracuda.onnx", "confirm");
  // Two of the three models are in place; the record stays absent until the profile cascade is
  // written as well.
  EXPECT_EQ(setup::expected_check_record(context), std::nullopt);
  write_file(root / "models/vision/haarcascade_profileface.xml", "turned");
  const auto record = setup::expected_check_record(context);
  ASSERT_TRUE(record);
  write_file(setup::check_record(root.path()), *record);
  status = setup::setup_status(context, true, {});
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.need_bytes, 0u);

  // A model changed after the check, or a record from other requirements,
  // is not what was checked.
  write_file(root / "models/vision/face_detection_front_128x128_barracuda.onnx", "");
  EXPECT_FALSE(setup::setup_status(context, true, {}).ready);
  // Putting the same bytes back makes the old record match again, so it depends on the content of
  // the models and not on when they were written.
  write_file(root / "models/vision/face_detection_front_128x128_barracuda.onnx", "confirm");
  EXPECT_TRUE(setup::setup_status(context, true, {}).ready);
  write_file(resources / "runtime/requirements.txt", "numpy\nother\n");
  // The stamp is renewed for the new requirements, so the environment itself matches and only the
  // outdated check record can make the root not ready.
  write_file(setup::requirements_stamp(root.path()), setup::requirements_hash(context));
  EXPECT_FALSE(setup::setup_status(context, true, {}).ready);
  std::string keys;
  const auto json = setup::to_json(status);
  for (auto it = json.begin(); it != json.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
  // The keys are not in alphabetical order, so this also holds to_json to an ordered JSON type;
  // the plain nlohmann type would sort them.
  EXPECT_EQ(keys, "ready,installed,root,gpu,need_bytes,free_bytes");
}

// The Python step reports no bytes; its share of the bar fills with time so
// the bar moves through it, rising all along and never claiming the end.
TEST(PythonEnvironment, ItsShareOfTheBarFillsWithTime) {
  const uint64_t share = setup::kPythonBytes;
  EXPECT_EQ(setup::python_share_filled(share, 0), 0u);
  EXPECT_EQ(setup::python_share_filled(share, -5), 0u);
  uint64_t last = 0;
  // The times must rise, since each value is compared with the one before. A curve of 1 -
  // e^(-t/90) gives about 0.865 at 180, still under the 0.9 ceiling checked below, so growth stays
  // strict up to the last step.
  for (double t : {1.0, 10.0, 30.0, 90.0, 180.0}) {
    const uint64_t filled = setup::python_share_filled(share, t);
    EXPECT_GT(filled, last) << t;
    last = filled;
  }
  // One expected step length in: 1 - 1/e of the share.
  EXPECT_NEAR(static_cast<double>(setup::python_share_filled(share, 90)), 0.632 * share, 0.001 * share);
  // However long the step takes, the fill stops at nine tenths: 22'500'000 of 25'000'000 bytes.
  EXPECT_EQ(setup::python_share_filled(share, 1e6), static_cast<uint64_t>(0.9 * share));
}

TEST(PythonEnvironment, StampMustEqualTheRequirementsHashExactly) {
  TempDir root, resources;
  write_file(resources / "runtime/requirements.txt", "a\n");
  write_file(resources / "runtime/requirements-cuda.txt", "b\n");
  auto plain = context_at(root.path(), false, resources.path());
  auto nvidia = context_at(root.path(), true, resources.path());
  // The second requirements file counts only for an NVIDIA context, so the same resources give two
  // different hashes.
  EXPECT_NE(setup::requirements_hash(plain), setup::requirements_hash(nvidia));
  EXPECT_EQ(setup::requirements_hash(plain).size(), 64u);

  write_file(setup::requirements_stamp(root.path()), setup::requirements_hash(plain));
  EXPECT_FALSE(setup::python_env_ready(plain)) << "no interpreter yet";
  write_file(setup::python_interpreter(root.path()), "");
  EXPECT_TRUE(setup::python_env_ready(plain));
  // The root and stamp are unchanged, but the stamp was made for the other kind of card, so a
  // change of card makes the environment stale.
  EXPECT_FALSE(setup::python_env_ready(nvidia));
  // One trailing newline is enough to break the match: the stamp is compared as it stands, without
  // trimming.
  write_file(setup::requirements_stamp(root.path()), setup::requirements_hash(plain) + "\n");
  EXPECT_FALSE(setup::python_env_ready(plain));

  // A missing second file contributes nothing but does not fail the test.
  const auto with_cuda = setup::requirements_hash(nvidia);
  fs::remove(resources / "runtime/requirements-cuda.txt");
  EXPECT_NE(setup::requirements_hash(nvidia), with_cuda);
  EXPECT_EQ(setup::requirements_hash(nvidia), setup::requirements_hash(plain));
}

TEST(DataRoot, DriveChoiceRule) {
  const fs::path local = "/nowhere/local/quillmoor";
  // The fixed drive with the most free space wins, and C stands for the local folder. A false
  // second field rules a drive out, so E with 1000 loses to C with 1. In the last row F wins with
  // 0 free, so zero must not be taken for "no drive found".
  struct Case {
    const char* name;
    std::vector<setup::Drive> drives;
    fs::path expected;
  } cases[] = {
      {"no drives", {}, local},
      {"only C", {{'C', true, 100}}, local},
      {"D has more", {{'C', true, 100}, {'D', true, 200}}, "D:\\quillmoor"},
      {"tie keeps the earlier letter", {{'C', true, 200}, {'D', true, 200}}, local},
      {"removable ignored", {{'C', true, 1}, {'E', false, 1000}}, local},
      {"a lone fixed drive with 0 free", {{'F', true, 0}, {'G', false, 9}}, "F:\\quillmoor"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::choose_default_root(local, c.drives), c.expected) << c.name;
}

TEST(DataRoot, UsableFoldersAndTheFallback) {
  TempDir base;
  EXPECT_TRUE(setup::is_usable_root(base / "missing"));
  fs::create_directories(base / "empty");
  EXPECT_TRUE(setup::is_usable_root(base / "empty"));
  // The marker file makes a folder with other content usable again; the busy folder below differs
  // only in lacking it.
  write_file(base / "marked/.quillmoor-data", "");
  write_file(base / "marked/other", "");
  EXPECT_TRUE(setup::is_usable_root(base / "marked"));
  write_file(base / "busy/other", "");
  EXPECT_FALSE(setup::is_usable_root(base / "busy"));
  write_file(base / "afile", "");
  EXPECT_FALSE(setup::is_usable_root(base / "afile"));

  // A folder already in use is not given up but gets a subfolder of its own. A picked folder tries
  // "quillmoor" first and moves on to "quillmoor-data" once that one holds foreign files.
  EXPECT_EQ(setup::choose_default_root(base / "busy", {}), base / "busy" / "quillmoor-data");
  EXPECT_EQ(setup::root_from_pick(base / "busy"), base / "busy" / "quillmoor");
  write_file(base / "busy/quillmoor/x", "");
  EXPECT_EQ(setup::root_from_pick(base / "busy"), base / "busy" / "quillmoor-data");
}

TEST(DataRoot, FreeBytesWalksUpToAnExistingFolder) {
  TempDir base;
  const uint64_t here = setup::free_bytes(base.path());
  EXPECT_GT(here, 0u);
  // Other programs write meanwhile: the same volume, within a margin.
  const uint64_t below = setup::free_bytes(base / "a/b");
  const uint64_t margin = 1'000'000'000;
  // The values are unsigned, so the smaller is always subtracted from the larger; the other way
  // round would wrap to a huge number and fail the margin.
  EXPECT_LT(below > here ? below - here : here - below, margin);
}

TEST(DataRoot, LocationFileReading) {
  TempDir config;
  // A wrong type, a missing key, broken JSON and a repeated key all count as no location. Unknown
  // keys are ignored, and an array holding just the path is accepted as well.
  struct Case {
    const char* text;
    std::optional<fs::path> expected;
  } cases[] = {
      {R"({"root": 5})", std::nullopt},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {R"({"root":"/a","root":"/b"})", std::nullopt},
      {R"({"extra": 1, "root": "/data/q"})", fs::path("/data/q")},
      {R"(["/data/arr"])", fs::path("/data/arr")},
  };
  for (const auto& c : cases) {
    write_file(config / "location.json", c.text);
    EXPECT_EQ(setup::read_location(config.path()), c.expected) << c.text;
  }
  EXPECT_EQ(setup::write_location(config.path(), "/data/written"), "");
  EXPECT_EQ(setup::read_location(config.path()), fs::path("/data/written"));
  // The exact bytes are compared, so the two-space indent and the missing final newline are part
  // of the format.
  EXPECT_EQ(*files::read_all(config / "location.json"), "{\n  \"root\": \"/data/written\"\n}");
}

TEST(DataRoot, ShippedFilesAreCopiedByContent) {
  TempDir root, resources;
  write_file(resources / "config/default.toml", "shipped");
  auto context = context_at(root.path(), false, resources.path());
  context.sync_resource_files();
  EXPECT_EQ(*files::read_all(root / "config/default.toml"), "shipped");
  write_file(root / "config/default.toml", "changed by the user");
  // A changed copy in the root is replaced by the shipped one: the resources win over edits made
  // there.
  context.sync_resource_files();
  EXPECT_EQ(*files::read_all(root / "config/default.toml"), "shipped");
  EXPECT_FALSE(fs::exists(root / "sidecars/vision/analyze.py")) << "a file the resources lack is skipped";
}

// Returns void because the fatal gtest macros need it. They leave only this helper, so after a
// failure make_zip still carries on with the next entry.
void add_entry(zip_t* zip, const std::string& name, const std::string& text) {
  // libzip reads the buffer when the archive is closed and then frees it
  // with free(), so it gets a malloc'd copy of its own.
  void* copy = std::malloc(text.size() + 1);
  // The extra byte requested above keeps an empty text from asking for zero bytes, for which
  // malloc may answer null and trip this check.
  ASSERT_NE(copy, nullptr);
  std::memcpy(copy, text.data(), text.size());
  zip_source_t* source = zip_source_buffer(zip, copy, text.size(), 1);
  ASSERT_NE(source, nullptr);
  if (zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
    // libzip takes over the source only when the add succeeds; after a failure it is still ours,
    // and freeing it frees the copied text too.
    zip_source_free(source);
    FAIL() << name;
  }
}

fs::path make_zip(const fs::path& at, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* zip = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, text] : entries) add_entry(zip, name, text);
  // Closing is what writes the archive to disk, so the path is of use to the caller only after
  // this.
  zip_close(zip);
  return at;
}

TEST(Unzip, SkipsEntriesThatWouldLeaveTheFolder) {
  TempDir base;
  // The names are chosen so that an escape would land where the test looks: from base/out, "../x"
  // leads to base/x, and the backslash name, read as dir/../../y, leads to base/y.
  auto archive = make_zip(base / "a.zip", {{"../x", "escape"},
                                           {"/abs", "absolute"},
                                           {"C:/drive", "drive"},
                                           {"dir\\..\\..\\y", "backslash escape"},
                                           {"good/inner.txt", "kept"},
                                           {"top.txt", "top"}});
  // Refused entries are skipped without failing the whole archive. The empty name list means
  // everything else is taken, with its folders.
  ASSERT_TRUE(setup::unzip(archive, base / "out", {}).ok());
  EXPECT_FALSE(fs::exists(base / "x"));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists(base / "y"));
  EXPECT_EQ(*files::read_all(base / "out/good/inner.txt"), "kept");
  EXPECT_EQ(*files::read_all(base / "out/top.txt"), "top");
}

TEST(Unzip, NamedEntriesAreTakenFlatInAnyLetterCase) {
  TempDir base;
  auto archive = make_zip(base / "ff.zip", {{"ffmpeg-8.1/bin/FFMPEG.EXE", "ff"},
                                            {"ffmpeg-8.1/bin/ffprobe.exe", "fp"},
                                            {"ffmpeg-8.1/doc/readme.txt", "doc"}});
  // With names given, only the last part of an entry's path is compared, ignoring case. The
  // folders are dropped, but the file keeps the archive's own spelling, here FFMPEG.EXE.
  ASSERT_TRUE(setup::unzip(archive, base / "bin", {"ffmpeg.exe", "ffprobe.exe"}).ok());
  EXPECT_EQ(*files::read_all(base / "bin/FFMPEG.EXE"), "ff");
  EXPECT_EQ(*files::read_all(base / "bin/ffprobe.exe"), "fp");
  EXPECT_FALSE(fs::exists(base / "bin/readme.txt"));
}

TEST(Unzip, AnUnreadableArchiveSaysSo) {
  TempDir base;
  write_file(base / "bad.zip", "not a zip");
  auto status = setup::unzip(base / "bad.zip", base / "out", {});
  ASSERT_FALSE(status.ok());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(status.error().rfind("bad archive: ", 0), 0u) << status.error();
}

TEST(Digests, CaseInsensitiveCompareAndFileHash) {
  TempDir base;
  write_file(base / "f", "abc");
  auto digest = setup::file_sha256(base / "f");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(setup::digests_match(*digest, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // Dropping the first digit leaves 63 characters, which must not pass as a partial match.
  EXPECT_FALSE(setup::digests_match(*digest, digest->substr(1)));
}

TEST(NvidiaAnswer, ParsingTable) {
  // Only the first line is read, fields are trimmed, and a fourth field is ignored. The memory
  // must be a whole number that fits 32 bits: "+64" gives 64, while "8x" and "-1" are refused, and
  // 4294967296, one above the maximum, must not wrap to 0.
  struct Case {
    const char* output;
    bool present;
    const char* name;
    uint32_t mib;
    const char* driver;
  } cases[] = {
      {"RTX 3060 , 12288 , 551.86\r\n", true, "RTX 3060", 12288, "551.86"},
      {"A, 8192, 1.2\nB, 4096, 9.9\n", true, "A", 8192, "1.2"},
      {"A, +64, d, extra", true, "A", 64, "d"},
      {"A, 8192", false, "", 0, ""},
      {"A, 8x, d", false, "", 0, ""},
      {"A, -1, d", false, "", 0, ""},
      {"A, 4294967296, d", false, "", 0, ""},
      {"   \n", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto gpu = gpu::parse_nvidia_answer(c.output);
    ASSERT_EQ(gpu.has_value(), c.present) << c.output;
    if (!gpu) continue;
    EXPECT_EQ(gpu->name, c.name);
    EXPECT_EQ(gpu->memory_mib, c.mib);
    EXPECT_EQ(gpu->driver, c.driver);
  }
}

}  // namespace
