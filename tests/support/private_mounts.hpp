// One test run again in a private mount namespace, so that it can hide a
// file of the machine or mount a small file system without anyone else
// seeing it. Needs root and unshare(1); a test skips itself when they are
// not there.
//
//   if (!support::inside_private_mounts()) {
//     auto inner = support::rerun_in_private_mounts("mount --bind /dev/null /usr/lib/x.so");
//     if (!inner.available) GTEST_SKIP() << inner.output;
//     EXPECT_EQ(inner.code, 0) << inner.output;
//     return;
//   }
//   ... the test itself, with the mounts in place ...
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace support {

// Whether this process is the run inside the private mounts.
bool inside_private_mounts();

struct InnerRun {
  bool available = false;  // the namespace could be made
  int code = -1;           // the inner test program's exit code
  std::string output;      // its standard output and error, for messages
};

// Runs the current test again in this test program, inside a new mount
// namespace, after the shell commands `mounts` succeeded there. `env` is
// added to the inner run's environment.
InnerRun rerun_in_private_mounts(const std::string& mounts,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace support
