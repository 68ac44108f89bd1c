/*
 * Checks progress reporting through what a callback hears. The fixture installs a reporter that
 * records each fraction and text, and its tests reset the shared progress state, open stages and
 * compare the record. The last test installs its own reporters to check removal and replacement.
 */
#include "engine/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

struct Heard {
  double fraction;
  std::string text;
  bool operator==(const Heard&) const = default;
};

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    progress::set_reporter([this](double f, const std::string& t) { heard.push_back({f, t}); });
  }
  // The reporter captures this fixture's address, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { progress::set_reporter({}); }
  std::vector<Heard> heard;
};

TEST_F(ProgressTest, StagesAreClampedAndNeverFall) {
  struct Step {
    double lo, hi;
    Heard expect;
  };
  const double nan = std::nan("");
  for (const auto& steps : std::vector<std::vector<Step>>{
           {{0.7, 0.5, {0.7, "s"}}},
           {{1.5, 2.0, {1.0, "s"}}},
           {{-0.2, 0.3, {0.0, "s"}}},
           {{0.0, 0.7, {0.0, "s"}}, {0.7, 1.0, {0.7, "s"}}, {0.0, 0.7, {0.7, "s"}}},
           {{nan, 0.5, {-1.0, "s"}}},
           {{0.4, nan, {0.4, "s"}}, {nan, 1.0, {0.4, "s"}}},
       }) {
    // The kept maximum outlives a row: without this, the 1.0 from the second row would hold the
    // third at 1.0 instead of 0.0.
    progress::reset();
    heard.clear();
    for (const auto& step : steps) progress::begin_stage(step.lo, step.hi, "s");
    ASSERT_EQ(heard.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(heard[i], steps[i].expect) << i;
  }
}

TEST_F(ProgressTest, NewStageTextTravelsWithTheKeptMaximum) {
  progress::reset();
  progress::begin_stage(0.0, 0.7, "Finding your face and the game");
  // The value counts on the overall scale, not within the stage, where it would give 0.7 × 0.7 =
  // 0.49.
  progress::report(0.7);
  progress::begin_stage(0.0, 0.7, "again");
  EXPECT_EQ(heard.back(), (Heard{0.7, "again"}));
  progress::reset();
  progress::begin_stage(0.2, 1.0, "after reset");
  EXPECT_EQ(heard.back(), (Heard{0.2, "after reset"}));
}

TEST(Progress, RemovedReporterIsDestroyedAndHearsNothing) {
  auto alive = std::make_shared<int>(0);
  int calls = 0;
  progress::set_reporter([alive, &calls](double, const std::string&) { ++calls; });
  EXPECT_EQ(alive.use_count(), 2);
  progress::begin_stage(0.0, 0.5, "one");
  progress::set_reporter({});
  // Only the local pointer is left, so the stored callback and its captured copy are gone.
  EXPECT_EQ(alive.use_count(), 1);
  progress::begin_stage(0.5, 1.0, "two");
  EXPECT_EQ(calls, 1);

  // A new reporter starts from a reset record: a lower stage is heard as is.
  std::vector<double> heard;
  progress::set_reporter([&heard](double f, const std::string&) { heard.push_back(f); });
  progress::begin_stage(0.1, 0.2, "three");
  progress::set_reporter({});
  EXPECT_EQ(heard, std::vector<double>{0.1});
}

}  // namespace
