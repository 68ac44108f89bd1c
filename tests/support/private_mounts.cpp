/*
 * Restarts the current test program for a single test inside a new mount namespace. The outer run
 * checks for root, probes whether unshare works, then starts the inner run with a marker in its
 * environment. The inner run recognises the marker and goes on to the test body instead of
 * starting yet another run.
 */
#include "tests/support/private_mounts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/process.hpp"

namespace support {

namespace {
constexpr const char* kInsideVariable = "QUILLMOOR_TEST_PRIVATE_MOUNTS";
}

bool inside_private_mounts() {
  const char* inside = std::getenv(kInsideVariable);
  return inside && std::string(inside) == "1";
}

InnerRun rerun_in_private_mounts(const std::string& mounts,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
  InnerRun run;
  if (::geteuid() != 0) {
    run.output = "private mounts need root";
    return run;
  }
  // Root alone is not enough, since a container may still forbid new namespaces; running "true" in
  // one finds out.
  process::Options probe;
  probe.program = "unshare";
  probe.args = {"-m", "true"};
  probe.time_limit = std::chrono::seconds(20);
  auto probed = process::run(probe);
  if (!probed || !probed->exit.success()) {
    run.output = "unshare -m is not allowed here";
    return run;
  }
  run.available = true;

  std::error_code ec;
  // Resolved here because inside the shell the same link would lead to the shell's own program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  process::Options options;
  options.program = "unshare";
  // The two arguments after the script become "$0" and "$1", so the program path and filter need
  // no quoting. "set -e" stops at a failed mount, and "exec" makes the test's exit code the
  // shell's.
  options.args = {"-m", "--propagation", "private", "sh", "-c", "set -e\n" + mounts + "\nexec \"$0\" \"$1\"",
                  self.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  options.env = env;
  options.env.push_back({kInsideVariable, "1"});
  options.time_limit = std::chrono::minutes(8);
  auto ran = process::run(options);
  if (!ran) {
    run.output = ran.error();
    return run;
  }
  // -1 stands for an end by signal; -2, set below, for an exit code of 0 without one passed test,
  // which includes an inner run that skipped itself.
  run.code = ran->exit.signalled ? -1 : ran->exit.code;
  run.output = ran->out + ran->err;
  // A filter that matched nothing also exits 0.
  if (run.code == 0 && run.output.find("[  PASSED  ] 1 test.") == std::string::npos) run.code = -2;
  return run;
}

}  // namespace support
