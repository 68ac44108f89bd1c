#include "platform/instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "tests/support/private_mounts.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "instance-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A child process that takes the guard in `folder`, reports whether it may
// go on (one byte '1' or '0' on `report`) and, when it is the first
// instance, holds the lock until `release` is readable.
pid_t guarded_child(const fs::path& folder, int report, int release, int wait_ms) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  instance::Guard guard = instance::single_instance_guard("app", folder, wait_ms);
  char c = guard.proceed ? '1' : '0';
  (void)!::write(report, &c, 1);
  if (guard.proceed) {
    char b;
    (void)!::read(release, &b, 1);
  }
  ::_exit(0);
}

char read_report(int fd) {
  char c = '?';
  EXPECT_EQ(::read(fd, &c, 1), 1);
  return c;
}

bool readable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(SingleInstance, SecondStartSignalsAndGivesWay) {
  TempFolder dir;
  instance::Guard first = instance::single_instance_guard("app", dir.path);
  ASSERT_TRUE(first.proceed);
  ASSERT_TRUE(first.wakeup.valid());
  EXPECT_TRUE(fs::exists(dir.path / "quillmoor-app.lock"));
  struct stat st{};
  ASSERT_EQ(::lstat((dir.path / "quillmoor-app-show").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Two later starts give way; their two signals fold into one wake-up.
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  for (int i = 0; i < 2; ++i) {
    pid_t child = guarded_child(dir.path, report[1], release[0], 200);
    EXPECT_EQ(read_report(report[0]), '0');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(instance::wait_for_wakeup(first.wakeup));
  EXPECT_FALSE(readable(first.wakeup.fd));
  for (int fd : {report[0], report[1], release[0], release[1]}) ::close(fd);
}

TEST(SingleInstance, SignalBeforeTheListenerWaitsIsKept) {
  TempFolder dir;
  instance::Guard first = instance::single_instance_guard("app", dir.path);
  ASSERT_TRUE(first.proceed);
  EXPECT_FALSE(readable(first.wakeup.fd));
  instance::Guard second = instance::single_instance_guard("app", dir.path, 0);
  EXPECT_FALSE(second.proceed);
  EXPECT_TRUE(readable(first.wakeup.fd));
  EXPECT_TRUE(instance::wait_for_wakeup(first.wakeup));
}

TEST(SingleInstance, StartTakesOverWhenTheFirstEndsDuringTheWait) {
  TempFolder dir;
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t first = guarded_child(dir.path, report[1], release[0], 0);
  ASSERT_EQ(read_report(report[0]), '1');

  // The first instance ends as soon as it hears the wake-up byte: the
  // second start is then waiting and must take the lock.
  int wake = ::open((dir.path / "quillmoor-app-show").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(wake, 0);
  pid_t watcher = ::fork();
  if (watcher == 0) {
    struct pollfd p{wake, POLLIN, 0};
    while (::poll(&p, 1, -1) != 1) {
    }
    char b = 1;
    (void)!::write(release[1], &b, 1);
    ::_exit(0);
  }
  instance::Guard second = instance::single_instance_guard("app", dir.path, 60000);
  EXPECT_TRUE(second.proceed);
  EXPECT_TRUE(second.wakeup.valid());
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  ::close(wake);
  for (int fd : {report[0], report[1], release[0], release[1]}) ::close(fd);
}

TEST(SingleInstance, UnusableFolderRunsUnguarded) {
  instance::Guard guard = instance::single_instance_guard("app", "");
  EXPECT_TRUE(guard.proceed);
  EXPECT_FALSE(guard.wakeup.valid());
  guard = instance::single_instance_guard("app", "/nonexistent-folder-for-instance-test");
  EXPECT_TRUE(guard.proceed);
}

TEST(SingleInstance, RuntimeFolderIsPrivate) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::path folder = instance::runtime_folder();
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  ASSERT_FALSE(folder.empty());
  struct stat st{};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Run in a process of its own by the test below: a later start, which
// reports the folder it found and whether the guard let it go on.
TEST(SingleInstance, LaterStartHelper) {
  const char* report = std::getenv("QM_INSTANCE_TEST_REPORT");
  if (!report) GTEST_SKIP() << "only run by SingleInstance.ASquattedTmpFolderStillGuards";
  const fs::path folder = instance::runtime_folder();
  const instance::Guard guard = instance::single_instance_guard("app", folder, 0);
  std::ofstream(report) << folder.string() << "\n" << (guard.proceed ? "proceed" : "give way") << "\n";
}

// XDG_RUNTIME_DIR unset and /tmp/quillmoor-<uid> made first by another
// user: the instance still gets a private folder of its own, and a later
// start finds that same folder and gives way.
TEST(SingleInstance, ASquattedTmpFolderStillGuards) {
  if (!support::inside_private_mounts()) {
    auto inner = support::rerun_in_private_mounts(
        "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
        "mkdir -m 0777 /tmp/quillmoor-$(id -u) && chown 65534:65534 /tmp/quillmoor-$(id -u)\n"
        "mkdir -p /tmp/home && export HOME=/tmp/home\n"
        "unset XDG_RUNTIME_DIR XDG_CACHE_HOME");
    if (!inner.available) GTEST_SKIP() << inner.output;
    EXPECT_EQ(inner.code, 0) << inner.output;
    return;
  }
  const fs::path squatted = "/tmp/quillmoor-" + std::to_string(::getuid());
  const fs::path folder = instance::runtime_folder();
  ASSERT_FALSE(folder.empty()) << "no runtime folder: no guard and no tree records";
  EXPECT_NE(folder, squatted);
  struct stat st{};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Nothing was put into the other user's folder.
  EXPECT_TRUE(fs::is_empty(squatted));

  instance::Guard first = instance::single_instance_guard("app", folder);
  ASSERT_TRUE(first.proceed);
  const fs::path report = folder.parent_path() / "later-start-report";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SingleInstance.LaterStartHelper";
  const std::string variable = "QM_INSTANCE_TEST_REPORT=" + report.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t later = 0;
  ASSERT_EQ(::posix_spawn(&later, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  std::ifstream in(report);
  std::string found, answer;
  std::getline(in, found);
  std::getline(in, answer);
  EXPECT_EQ(found, folder.string());
  EXPECT_EQ(answer, "give way");
}

}  // namespace
