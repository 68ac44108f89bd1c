// The JSON file writer, the configuration text writer and the file helpers
// under them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "engine/config.hpp"
#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace {

struct Counter {
  uint32_t n = 0;
  std::string tag;
};

// Both fields have to be present and of the right type, which is what lets the tests below tell a
// whole record from a damaged one.
strict_json::Decoded decode_counter(const strict_json::Value& v, Counter& out) {
  static const strict_json::Field<Counter> fields[] = {
      {"n", [](const strict_json::Value& x, Counter& c) { return strict_json::read_u32(x, c.n); }, true},
      {"tag", [](const strict_json::Value& x, Counter& c) { return strict_json::read_string(x, c.tag); }, true},
  };
  return strict_json::read_record<Counter>(v, "struct Counter", fields, out);
}

// Gives no value for a file that is missing, unreadable or not a whole Counter, without saying
// which.
std::optional<Counter> read_counter(const std::filesystem::path& path) {
  return state::read_json<Counter>(path, decode_counter);
}

// ordered_json keeps the order of insertion, so n comes before tag in the file and the written
// text can be compared exactly.
nlohmann::ordered_json counter_json(uint32_t n, const std::string& tag) {
  nlohmann::ordered_json j;
  j["n"] = n;
  j["tag"] = tag;
  return j;
}

// The word struct is needed here because the function stat hides the type of the same name. The
// result starts zeroed.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

TEST(StateWriteJson, WritesPrettyTextThroughATemporarySibling) {
  support::Scratch scratch;
  // Neither deep nor er exists yet, so the writer has to make both folders.
  auto target = scratch / "deep/er/settings.json";
  EXPECT_EQ(state::write_json(target, counter_json(3, "a")), "");
  // Two spaces of indent and no newline at the end.
  EXPECT_EQ(support::read_file(target), "{\n  \"n\": 3,\n  \"tag\": \"a\"\n}");
  EXPECT_FALSE(std::filesystem::exists(scratch / "deep/er/settings.json.tmp"));
  auto back = read_counter(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->n, 3u);
}

TEST(StateWriteJson, FailedTemporaryWriteLeavesTheOldBytes) {
  support::Scratch scratch;
  auto target = scratch.write("state.json", "{\"n\": 1, \"tag\": \"old\"}");
  // The temporary sibling cannot be created as a file.
  std::filesystem::create_directory(scratch / "state.json.tmp");
  // The caller learns that nothing was written.
  EXPECT_NE(state::write_json(target, counter_json(2, "new")), "");
  EXPECT_EQ(support::read_file(target), "{\"n\": 1, \"tag\": \"old\"}");
}

TEST(StateWriteJson, ConcurrentSavesAlwaysLeaveAWholeFile) {
  support::Scratch scratch;
  auto target = scratch / "inbox.json";
  std::atomic<int> unreadable{0};
  // Each saver reads back straight after its own write. The other saver may have replaced the file
  // by then, so only its wholeness is checked, not its content.
  auto saver = [&](const std::string& tag) {
    for (uint32_t i = 0; i < 200; ++i) {
      // Records of different lengths, so a torn or interleaved write shows.
      EXPECT_EQ(state::write_json(target, counter_json(i, tag + std::string(i % 7 * 50, 'x'))), "");
      auto back = read_counter(target);
      if (!back) ++unreadable;
    }
  };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // The file is missing until the first save, so that case is not counted. Afterwards a save
      // must never make it vanish or show half a record.
      if (std::filesystem::exists(target) && !read_counter(target)) ++unreadable;
    }
  });
  std::thread a(saver, "a"), b(saver, "b");
  a.join();
  b.join();
  // Set only after both savers have joined, so the reader keeps watching through the last save.
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  auto last = read_counter(target);
  ASSERT_TRUE(last);
  // Whichever saver writes last, its final record has n 199, so the result does not depend on how
  // the threads interleave.
  EXPECT_EQ(last->n, 199u);
  EXPECT_FALSE(std::filesystem::exists(scratch / "inbox.json.tmp"));
}

TEST(StateReadJson, AnythingButAWholeRecordIsNothing) {
  support::Scratch scratch;
  // In order: empty, cut short, tag missing, a negative number for an unsigned field, a byte order
  // mark in front, a byte that is not UTF-8, and a repeated key.
  for (std::string text : {"", "{", "{\"n\":1}", "{\"n\":-1,\"tag\":\"\"}", "\xEF\xBB\xBF{\"n\":1,\"tag\":\"\"}",
                           "{\"n\":1,\"tag\":\"\xff\"}", "{\"n\":1,\"n\":2,\"tag\":\"\"}"}) {
    auto path = scratch.write("r.json", text);
    EXPECT_FALSE(read_counter(path)) << text;
  }
  EXPECT_FALSE(read_counter(scratch / "missing.json"));
  // The scratch folder itself: a path that exists but is no file.
  EXPECT_FALSE(read_counter(scratch.path()));
}

TEST(SetupWriteIfChanged, EqualTextIsNotWritten) {
  support::Scratch scratch;
  auto target = scratch / "config/local.toml";
  ASSERT_TRUE(setup::write_if_changed(target, "a = 1\n").ok());
  EXPECT_EQ(support::read_file(target), "a = 1\n");

  // Age the file; an equal text must leave its time and inode alone.
  struct utimbuf old_times {1000000000, 1000000000};
  ASSERT_EQ(::utime(target.c_str(), &old_times), 0);
  // Taken after the ageing, so it describes the file as the second write finds it. Without the old
  // time, a rewrite within the same second could go unnoticed.
  const auto before = stat_of(target);
  ASSERT_TRUE(setup::write_if_changed(target, "a = 1\n").ok());
  const auto after = stat_of(target);
  EXPECT_EQ(after.st_mtime, 1000000000);
  // A rewrite through a temporary file and a rename would give a new inode, even if the time were
  // copied over.
  EXPECT_EQ(after.st_ino, before.st_ino);

  ASSERT_TRUE(setup::write_if_changed(target, "a = 2\n").ok());
  EXPECT_EQ(support::read_file(target), "a = 2\n");
  EXPECT_NE(stat_of(target).st_mtime, 1000000000);
  EXPECT_FALSE(std::filesystem::exists(scratch / "config/local.toml.tmp"));
}

// A rewrite changes the text only: a private file stays private, and a link
// keeps pointing at the file that now holds the new text.
TEST(SetupWriteIfChanged, KeepsPermissionsAndWritesThroughLinks) {
  support::Scratch scratch;
  auto target = scratch.write("config/local.toml", "a = 1\n");
  // A new file put in place by a rename brings its own mode, so the writer has to carry the old
  // one over.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(setup::write_if_changed(target, "a = 2\n").ok());
  EXPECT_EQ(support::read_file(target), "a = 2\n");
  // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits.
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);

  auto kept = scratch.write("dotfiles/local.toml", "b = 1\n");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  const auto link = scratch / "root/config/local.toml";
  std::filesystem::create_directories(link.parent_path());
  // A relative link is resolved from the folder it is in: from root/config, two steps up is the
  // scratch folder, then dotfiles/local.toml.
  std::filesystem::create_symlink("../../dotfiles/local.toml", link);
  ASSERT_TRUE(setup::write_if_changed(link, "b = 2\n").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(support::read_file(kept), "b = 2\n");
  EXPECT_EQ(stat_of(kept).st_mode & 07777, 0640u);
  // No temporary file may be left beside the real file or beside the link.
  EXPECT_FALSE(std::filesystem::exists(scratch / "dotfiles/local.toml.tmp"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "root/config/local.toml.tmp"));

  // A link to a file not made yet makes it there.
  std::filesystem::create_symlink("../../dotfiles/new.toml", scratch / "root/config/new.toml");
  ASSERT_TRUE(setup::write_if_changed(scratch / "root/config/new.toml", "c = 1\n").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(scratch / "root/config/new.toml"));
  EXPECT_EQ(support::read_file(scratch / "dotfiles/new.toml"), "c = 1\n");
}

TEST(SetupWriteIfChanged, UnreadableOrNonTextTargetIsReplaced) {
  support::Scratch scratch;
  // The old text is not valid UTF-8. That must not stop the write or count as equal.
  auto target = scratch.write("a.toml", "x = \"\xff\"\n");
  ASSERT_TRUE(setup::write_if_changed(target, "x = 1\n").ok());
  EXPECT_EQ(support::read_file(target), "x = 1\n");
}

TEST(SetupWriteIfChanged, FailedTemporaryWriteIsAnErrorAndKeepsTheTarget) {
  support::Scratch scratch;
  auto target = scratch.write("a.toml", "old\n");
  // A folder with the temporary file's name makes the write fail before the target is touched.
  std::filesystem::create_directory(scratch / "a.toml.tmp");
  auto written = setup::write_if_changed(target, "new\n");
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(support::read_file(target), "old\n");
}

TEST(FilesText, LossyConversionAndUtf8Check) {
  struct Case {
    std::string bytes, text;
    bool utf8;
  };
  // Each byte that cannot belong to a valid sequence becomes one U+FFFD: the overlong C0 AF gives
  // two, the encoded surrogate ED A0 80 gives three.
  for (const auto& c : std::vector<Case>{{"plain", "plain", true},
                                         {"\xE6\x97\xA5", "\xE6\x97\xA5", true},
                                         {"a\xffz", "a\xEF\xBF\xBDz", false},
                                         {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
                                         {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false}}) {
    EXPECT_EQ(files::is_utf8(c.bytes), c.utf8) << c.bytes;
    EXPECT_EQ(files::lossy_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(files::path_text(std::filesystem::path(c.bytes)), c.text);
  }
}

TEST(FilesReplace, RenameReplacesInOneStep) {
  support::Scratch scratch;
  auto from = scratch.write("new", "new");
  auto to = scratch.write("old", "old");
  // An empty string means success; anything else is the error text.
  EXPECT_EQ(files::replace(from, to), "");
  EXPECT_EQ(support::read_file(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
  // With no source the call fails, and the file already at the target keeps its text.
  EXPECT_NE(files::replace(scratch / "gone", to), "");
  EXPECT_EQ(support::read_file(to), "new");
}

}  // namespace

// ---------------------------------------------------------------------------
// Special files where a file belongs

TEST(SpecialFiles, AFifoIsNeverReadOrWaitedFor) {
  support::Scratch scratch;
  const auto fifo = support::make_fifo(scratch, "fifo");
  std::optional<std::string> bytes;
  files::ReadError error = files::ReadError::None;
  // Opening a FIFO for reading normally waits for a writer, and here none comes, so a plain open
  // would hang.
  EXPECT_TRUE(support::returns_without_a_writer(fifo, [&] { bytes = files::read_all(fifo, error); }));
  EXPECT_FALSE(bytes);
  EXPECT_EQ(error, files::ReadError::Failed);

  // A link is followed: to a regular file it reads, to a FIFO it does not.
  auto regular = scratch.write("regular", "text");
  std::filesystem::create_symlink(regular, scratch / "to-regular");
  std::filesystem::create_symlink(fifo, scratch / "to-fifo");
  EXPECT_EQ(files::read_all(scratch / "to-regular"), "text");
  // The reader is given the link, but the helper gets the FIFO behind it, which is where a read
  // would block.
  EXPECT_TRUE(support::returns_without_a_writer(fifo, [&] { bytes = files::read_all(scratch / "to-fifo"); }));
  EXPECT_FALSE(bytes);
}

TEST(SpecialFiles, SettingsAndConfigurationFifosGiveDefaultsOrTheReadingError) {
  support::Scratch scratch;
  const auto settings = support::make_fifo(scratch, "cfg/settings.json");
  state::Settings loaded;
  // Changed beforehand, so that equality with the defaults below shows that the load really
  // replaced the value.
  loaded.captions.font = "changed";
  EXPECT_TRUE(support::returns_without_a_writer(settings, [&] { loaded = state::load_settings(scratch / "cfg"); }));
  EXPECT_EQ(loaded, state::Settings{});

  const auto local = support::make_fifo(scratch, "root/config/local.toml");
  // The optional starts empty and is filled inside the lambda.
  std::optional<result::Result<config::Config>> config;
  EXPECT_TRUE(support::returns_without_a_writer(local, [&] { config = config::Config::load(scratch / "root"); }));
  // The star matters: it tests the Result, while the optional itself would be true as soon as load
  // returned.
  ASSERT_FALSE(*config);
  EXPECT_EQ(config->error(), "reading " + local.string());
}
