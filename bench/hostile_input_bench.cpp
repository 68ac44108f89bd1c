// Hostile answers and records against the readers that take them: a 10 MiB
// portal answer of nested arrays, one of ten million-odd zeros, an inbox
// answer with an entry nested 30,000 deep, a 10 MB vision record holding a
// five-million-cell grid, 10 MiB of empty arrays as an inbox answer, an
// update answer and a settings file, a 15 MB settings file, and for scale a real-sized vision record of two
// hours of samples. Each case runs in a child process of its own so its peak
// memory can be told apart (inputs are built at their exact size first, so the
// figure is what reading adds). Passes when every hostile case ends within the
// portal's 10 s request limit and adds at most five times its input plus
// 48 MB, the most a reader's bounded value tree may take.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/account.hpp"
#include "app/inbox.hpp"
#include "app/state.hpp"
#include "app/updater.hpp"
#include "engine/strict_json.hpp"
#include "engine/vision.hpp"

namespace {

struct Case {
  const char* name;
  std::function<std::string()> make;          // the input
  std::function<bool(const std::string&)> read;  // true when the reader answered as expected
  bool hostile = true;
};

long peak_kb_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string nested(size_t depth, std::string_view inside = "") {
  std::string text;
  text.reserve(2 * depth + inside.size());
  text.append(depth, '[').append(inside).append(depth, ']');
  return text;
}

std::string zeros(size_t bytes) {
  std::string text = "[0";
  text.reserve(bytes);
  while (text.size() + 3 < bytes) text += ",0";
  text += "]";
  return text;
}

std::string empty_arrays(size_t bytes) {
  std::string text = "[[]";
  text.reserve(bytes);
  while (text.size() + 4 < bytes) text += ",[]";
  text += "]";
  return text;
}

std::string vision_with_grid(size_t cells) {
  std::string text = R"({"samples":[],"motion_grid":[[0)";
  text.reserve(2 * cells + 64);
  for (size_t i = 1; i < cells; ++i) text += ",0";
  text += R"(]],"motion_cols":1,"motion_rows":1})";
  return text;
}

std::string vision_of_samples(size_t samples) {
  std::string text = R"({"samples":[)";
  text.reserve(160 * samples + 1024);
  for (size_t i = 0; i < samples; ++i) {
    if (i) text += ',';
    text += R"({"t":)" + std::to_string(i * 0.5) +
            R"(,"faces":[{"x":0.4123,"y":0.2234,"w":0.1345,"h":0.2456,"score":0.9567}],)"
            R"("motion_energy":0.0123,"motion_cx":0.5123,"motion_cy":0.4876})";
  }
  text += R"(],"motion_grid":[)";
  for (int r = 0; r < 9; ++r) {
    text += r ? ",[" : "[";
    for (int c = 0; c < 16; ++c) text += c ? ",0.01234" : "0.01234";
    text += "]";
  }
  text += R"(],"motion_cols":16,"motion_rows":9})";
  return text;
}

// Runs one case in a child; answers whether it passed.
bool run(const Case& c) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const std::string input = c.make();
    const long before_kb = peak_kb_now();
    const auto start = std::chrono::steady_clock::now();
    const bool expected = c.read(input);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long extra_kb = peak_kb_now() - before_kb;
    const double input_mb = static_cast<double>(input.size()) / 1e6;
    const double extra_mb = static_cast<double>(extra_kb) / 1e3;
    std::printf("%-44s input %6.2f MB  %6.3f s  peak +%7.1f MB (%.1fx input)  %s\n", c.name, input_mb, seconds,
                extra_mb, extra_mb / input_mb, expected ? "as expected" : "UNEXPECTED ANSWER");
    std::fflush(stdout);
    const bool within = !c.hostile || (seconds <= 10.0 && extra_mb <= 5 * input_mb + 48);
    _exit(expected && within ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int bench_main(int, char**) {
  constexpr size_t kAnswerBytes = 10u * 1024u * 1024u;
  const std::vector<Case> cases = {
      {"portal answer: 10 MiB of nested arrays", [] { return nested(kAnswerBytes / 2); },
       [](const std::string& text) { return strict_json::parse_answer(text, account::kAnswerLimits).has_value(); }},
      {"portal answer: 10 MiB of zeros in one array", [] { return zeros(kAnswerBytes); },
       [](const std::string& text) { return !strict_json::parse_answer(text, account::kAnswerLimits); }},
      {"inbox answer: one entry 30,000 deep", [] {
         return R"({"announcements":[],"messages":[)" + nested(30000) + R"(,{"id":4,"body":"kept"}]})";
       },
       [](const std::string& text) {
         auto answer = strict_json::parse_answer(text, account::kAnswerLimits);
         inbox::Inbox box;
         return answer && inbox::apply_sync(box, *answer, 0, 1000) && box.thread.size() == 1;
       }},
      // The same 10 MiB of some 3.5 million empty arrays to the inbox and the
      // update check: the update check holds to the inbox's bounds.
      {"inbox answer: 10 MiB of empty arrays", [] { return empty_arrays(kAnswerBytes); },
       [](const std::string& text) { return !strict_json::parse_answer(text, account::kAnswerLimits); }},
      {"update answer: 10 MiB of empty arrays", [] { return empty_arrays(kAnswerBytes); },
       [](const std::string& text) { return !updater::parse_release(text).ok(); }},
      {"settings.json: 10 MiB of empty arrays", [] { return empty_arrays(kAnswerBytes); },
       [](const std::string& text) { return !state::Settings::from_json(text).ok(); }},
      {"settings.json: 15 MB", [] { return empty_arrays(15'000'000); },
       [](const std::string& text) { return !state::Settings::from_json(text).ok(); }},
      {"vision record: grid of 5,000,000 cells", [] { return vision_with_grid(5'000'000); },
       [](const std::string& text) { return !vision::parse_vision(text).ok(); }},
      {"vision record: 2 hours at 2 samples/s (real)", [] { return vision_of_samples(14'400); },
       [](const std::string& text) { return vision::parse_vision(text).ok(); }, false},
  };
  bool ok = true;
  for (const auto& c : cases) ok = run(c) && ok;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
