// Cutting a run into parts and finding the clips' durations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "app/batch.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace {

using batch::Range;
using support::set_mtime;

// ---------------------------------------------------------------- planning

TEST(PlanChunks, CasesOfTheLimits) {
  // A part is a half-open range of clip indices. The count ends a part at 50 clips. Length ends
  // one at 12 clips of 300 s, which is 3600 s, yet clips of 1000 s still go ten to a part and
  // twelve of 400 s stay together. Cost allows 10000 + 10000 but not a third 10000. A clip that is
  // over the cost limit by itself gets its own part instead of being dropped.
  struct Case {
    std::string name;
    std::vector<double> durations;
    std::vector<uint64_t> costs;  // empty: 100 each
    std::vector<Range> plan;
  };
  auto same = [](size_t n, double d) { return std::vector<double>(n, d); };
  const Case cases[] = {
      {"60 of 10 s", same(60, 10), {}, {{0, 50}, {50, 60}}},
      {"55 of 10 s", same(55, 10), {}, {{0, 50}, {50, 55}}},
      {"12 of 400 s", same(12, 400), {}, {{0, 12}}},
      {"20 of 300 s", same(20, 300), {}, {{0, 12}, {12, 20}}},
      {"15 of 1000 s", same(15, 1000), {}, {{0, 10}, {10, 15}}},
      {"3 of 3000 s", same(3, 3000), {}, {{0, 3}}},
      {"costs", same(5, 10), {10000, 10000, 10000, 100, 100}, {{0, 2}, {2, 5}}},
      {"one long clip", same(1, 1e9), {}, {{0, 1}}},
      {"one costly clip", same(3, 10), {30000, 100, 100}, {{0, 1}, {1, 3}}},
      {"nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto costs = c.costs.empty() ? std::vector<uint64_t>(c.durations.size(), 100) : c.costs;
    EXPECT_EQ(batch::plan_chunks(c.durations, costs), c.plan) << c.name;
  }
}

// ---------------------------------------------------------------- durations

using Lookup = batch::DurationLookup;
using Stamp = batch::FileStamp;

TEST(Durations, EstimatesFromTheMedianByteRate) {
  const double MB = 1000000.0;
  // The rates are 2, 4, 6 and 8 MB/s. Of the two middle values the upper one, 6, is used; their
  // average of 5 would give 12 s for the 60 MB clip. The 1 s clip would not move this median, so
  // the count of 4 below is what shows that it is left out.
  std::vector<Lookup> clips = {
      {2.0, Stamp{uint64_t(4 * MB), 1}},  // 2 MB/s
      {2.0, Stamp{uint64_t(8 * MB), 1}},  // 4 MB/s
      {2.0, Stamp{uint64_t(12 * MB), 1}}, // 6 MB/s
      {2.0, Stamp{uint64_t(16 * MB), 1}}, // 8 MB/s
      {1.0, Stamp{uint64_t(100 * MB), 1}},  // exactly 1 s: no rate
      {std::nullopt, Stamp{uint64_t(60 * MB), 1}},
      {std::nullopt, std::nullopt},
  };
  EXPECT_EQ(batch::byte_rates(clips).size(), 4u);
  auto durations = batch::estimate_durations(clips);
  ASSERT_EQ(durations.size(), clips.size());
  EXPECT_DOUBLE_EQ(durations[4], 1.0);
  EXPECT_DOUBLE_EQ(durations[5], 10.0);  // 60 MB at 6 MB/s
  EXPECT_DOUBLE_EQ(durations[6], 0.0);

  // The 0.5 s clip is too short to give a rate, so a fixed 600000 bytes a second applies: 60000000
  // / 600000 = 100.
  std::vector<Lookup> no_rates = {{std::nullopt, Stamp{60000000, 1}}, {0.5, Stamp{1000, 1}}};
  EXPECT_DOUBLE_EQ(batch::estimate_durations(no_rates)[0], 100.0);
  // Listed are clips with a stamp but no duration; the last one has neither and is left out.
  EXPECT_EQ(batch::unknown_clips({{1.0, Stamp{}}, {std::nullopt, Stamp{}}, {std::nullopt, std::nullopt}}),
            std::vector<size_t>{1});
}

struct CountingProbe {
  std::atomic<int> calls{0};
  double answer = 5.0;
  // The returned function refers to this object, which has to outlive it and stay in place.
  batch::Probe probe() {
    return [this](const std::filesystem::path&, std::chrono::milliseconds limit) -> std::optional<double> {
      EXPECT_GT(limit.count(), 0);
      ++calls;
      return answer;
    };
  }
};

TEST(Durations, CacheThenWorkFolderThenProbe) {
  support::Scratch scratch;
  auto work = scratch / "work";
  auto a = scratch.write("rec/a.mp4", std::string(1000, 'a'));
  auto b = scratch.write("rec/b.mp4", std::string(2000, 'b'));
  auto missing = scratch / "rec" / "gone.mp4";
  // b's folder records it; the missing clip's folder records it too.
  scratch.write("work/b/probe.json", R"({"source":")" + b.string() + R"(","size_bytes":2000,"duration":42.5})");
  scratch.write("work/gone/probe.json", R"({"source":")" + missing.string() + R"(","duration":7})");
  // a record about another file is not a's
  scratch.write("work/a/probe.json", R"({"source":"/elsewhere/a.mp4","duration":99})");

  CountingProbe probe;
  std::vector<std::filesystem::path> clips = {a, b, missing, scratch / "rec" / "none.mp4"};
  // Clip a has no record of its own and is probed, b and the missing clip are answered by their
  // records, and the last has neither file nor record and gets 0.
  auto durations = batch::clip_durations(clips, {"a", "b", "gone", "none"}, work, probe.probe());
  EXPECT_EQ(durations, (std::vector<double>{5.0, 42.5, 7.0, 0.0}));
  EXPECT_EQ(probe.calls, 1);  // only a: missing files are never probed

  // Second start: everything from the cache, even with the records gone.
  std::filesystem::remove_all(work);
  // The new answer tells the two ways apart: a cached duration stays 5, a fresh probe gives 6.
  probe.answer = 6.0;
  durations = batch::clip_durations({a, b}, {"a", "b"}, work, probe.probe());
  EXPECT_EQ(durations, (std::vector<double>{5.0, 42.5}));
  EXPECT_EQ(probe.calls, 1);

  // A changed file is looked up again.
  set_mtime(a, 1000000);
  durations = batch::clip_durations({a}, {"a"}, work, probe.probe());
  EXPECT_EQ(durations, std::vector<double>{6.0});
  EXPECT_EQ(probe.calls, 2);
}

TEST(Durations, FailedProbesFallBackToTheFileSize) {
  support::Scratch scratch;
  // Written empty and then stretched to 60000000 bytes. No other clip gives a rate, so the fixed
  // one makes it 100 s.
  auto clip = scratch.write("x.mp4", "");
  ::truncate(clip.c_str(), 60000000);
  batch::Probe failing = [](const std::filesystem::path&, std::chrono::milliseconds) { return std::nullopt; };
  EXPECT_EQ(batch::clip_durations({clip}, {"x"}, scratch / "work", failing), std::vector<double>{100.0});
}

TEST(Durations, RealProbeOfAClip) {
  support::Scratch scratch;
  auto clip = scratch / "real clip.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 2.0}), "");
  auto d = batch::probe_duration(clip, std::chrono::seconds(60));
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 2.0, 0.2);
  // With no probe passed in, the real one is used; the clip that does not exist gives 0 rather
  // than an error.
  auto durations = batch::clip_durations({clip, scratch / "-not-a-clip.mp4"}, {"real_clip", "x"}, scratch / "work");
  EXPECT_NEAR(durations[0], 2.0, 0.2);
  EXPECT_EQ(durations[1], 0.0);
  EXPECT_FALSE(batch::probe_duration(scratch.write("junk.mp4", "not media"), std::chrono::seconds(60)));
}

}  // namespace
