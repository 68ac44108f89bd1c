/*
 * Checks how the ffmpeg tools are chosen, how a file name is quoted for a filter graph, and what a
 * run reports. The path tests change the environment through a guard that restores it as each
 * block ends. Quoting is compared with exact text and then tried on ffmpeg itself, so that test
 * needs an ffmpeg with the ass filter. The run tests use /bin/sh as the tool, so a short script
 * decides the output and exit status.
 */
#include "engine/ffcmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "platform/process.hpp"
#include "tests/support/scratch.hpp"

namespace {

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // setenv may overwrite what getenv points at, so the old value is copied first. An unset
    // variable leaves old_ empty and is unset again at the end.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FfcmdPaths, EnvironmentChoosesTheTools) {
  {
    EnvVar a("QUILLMOOR_FFMPEG", std::nullopt), b("QUILLMOOR_FFPROBE", std::nullopt);
    EXPECT_EQ(ffcmd::ffmpeg_path(), "ffmpeg");
    EXPECT_EQ(ffcmd::ffprobe_path(), "ffprobe");
  }
  {
    // Set but empty differs from unset: the empty value comes back as it is, not the default name.
    EnvVar a("QUILLMOOR_FFMPEG", "/opt/tools/ffmpeg"), b("QUILLMOOR_FFPROBE", "");
    EXPECT_EQ(ffcmd::ffmpeg_path(), "/opt/tools/ffmpeg");
    EXPECT_EQ(ffcmd::ffprobe_path(), "");
  }
  {
    EnvVar b("QUILLMOOR_FFPROBE", "/opt/\xff/ffprobe");
    EXPECT_EQ(ffcmd::ffprobe_path(), "ffprobe");
  }
  {
    // The record setup fills for every child wins over the environment.
    EnvVar a("QUILLMOOR_FFMPEG", "/from/environment");
    process::set_shared_env("QUILLMOOR_FFMPEG", "/from/setup/ffmpeg");
    EXPECT_EQ(ffcmd::ffmpeg_path(), "/from/setup/ffmpeg");
    // The shared record belongs to the process, not to the guard, so it must be cleared by hand or
    // it would reach later tests.
    process::clear_shared_env("QUILLMOOR_FFMPEG");
    EXPECT_EQ(ffcmd::ffmpeg_path(), "/from/environment");
  }
}

TEST(FfcmdFilterPath, Quoting) {
  struct Case {
    std::string path, quoted;
  };
  for (const auto& c : std::vector<Case>{
           {"/data/previews/still.ass", "'/data/previews/still.ass'"},
           {"previews/still.ass", "'previews/still.ass'"},
           // The option parser's separators and escape, escaped inside the
           // graph parser's quotes; a backslash is a plain character of a
           // Linux name and stays one.
           {"/d/eq=1/a:b.ass", "'/d/eq\\=1/a\\:b.ass'"},
           {"/d/back\\slash", "'/d/back\\\\slash'"},
           {"/d/[x],y;z", "'/d/\\[x\\]\\,y\\;z'"},
           {"/d/trail ", "'/d/trail\\ '"},
           {"/home/a/it's.ass", "'/home/a/it'\\\\\\''s.ass'"},
           {"/tmp/\xff.ass", "'/tmp/\xEF\xBF\xBD.ass'"},
       }) {
    // In the it's case the quote closes, \\\' follows and a new quote opens. The graph parser
    // reads \\\' as \', which the option parser then reads as a plain apostrophe.
    EXPECT_EQ(ffcmd::filter_path(c.path), c.quoted) << c.path;
  }
}

TEST(FfcmdFilterPath, FfmpegReadsTheEscapedPath) {
  // Caption files in folders whose names need every escape: ffmpeg must open
  // exactly this file, or the run fails.
  support::Scratch scratch;
  const std::string ass_text =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 64\nPlayResY: 64\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Sans,20\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Text\n"
      "Dialogue: 0,0:00:00.00,0:00:01.00,Default,Hi\n";
  for (const std::string folder : {"it's a: [test], x=1", "eq=1", "back\\slash", "a;b,c[0]", "q''uote",
                                   "trailing space ", "tab\tand\nline", "x=\\'=:y"}) {
    const auto ass = scratch.write(folder + "/caps.ass", ass_text);
    const auto fonts = scratch.write(folder + "/fonts/.keep", "").parent_path();
    // One frame of a generated 64x64 colour goes to the null muxer, so no output file is made and
    // the exit status alone gives the verdict.
    auto run = ffcmd::run_tool(ffcmd::ffmpeg_path(),
                               {"-v", "error", "-f", "lavfi", "-i", "color=size=64x64:d=0.2", "-filter_complex",
                                "[0:v]ass=" + ffcmd::filter_path(ass) + ":fontsdir=" + ffcmd::filter_path(fonts) +
                                    "[v]",
                                "-map", "[v]", "-frames:v", "1", "-f", "null", "-"});
    EXPECT_TRUE(run.ok()) << folder << ": " << (run.ok() ? "" : run.chain());
  }
}

TEST(FfcmdRunTool, FailuresNameTheProgramAndQuoteTheLastLines) {
  struct Case {
    std::string script;
    std::string message;
  };
  std::string last20;
  for (int i = 6; i <= 25; ++i) last20 += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  // Only standard error is quoted: "echo out" leaves nothing under the heading.
  for (const auto& c : std::vector<Case>{
           {"for i in $(seq 1 25); do echo line $i >&2; done; exit 1",
            "/bin/sh exited with exit code: 1\n--- last output ---\n" + last20},
           {"echo out; exit 2", "/bin/sh exited with exit code: 2\n--- last output ---\n"},
           {"printf 'a\\r\\nb\\r\\n' >&2; exit 1", "/bin/sh exited with exit code: 1\n--- last output ---\na\nb"},
           {"echo bye >&2; kill -9 $$", "/bin/sh exited with signal: 9\n--- last output ---\nbye"},
       }) {
    auto run = ffcmd::run_tool("/bin/sh", {"-c", c.script});
    ASSERT_FALSE(run.ok()) << c.script;
    EXPECT_EQ(run.error(), c.message);
    // The tool did start, so there is no system error to give as the cause.
    EXPECT_EQ(run.cause(), "");
  }
}

TEST(FfcmdRunTool, LaunchFailuresCarryTheSystemError) {
  for (std::string program : {"", "/nonexistent/ffmpeg", "no-such-tool-anywhere"}) {
    auto run = ffcmd::run_tool(program, {"-version"});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "failed to launch `" + program + "` - is it on PATH?");
    EXPECT_EQ(run.chain(), run.error() + ": No such file or directory");
  }
}

TEST(FfcmdRunTool, OutputsAreDecodedLossilyAndUntrimmed) {
  auto run = ffcmd::run_tool("/bin/sh", {"-c", "printf ' ok\\377\\n'; printf 'warn\\n' >&2"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->stdout, " ok\xEF\xBF\xBD\n");
  EXPECT_EQ(run->stderr, "warn\n");
}

TEST(FfcmdLastLines, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string last;
  };
  // A final newline starts no new line, but a blank line in between counts: the last 2 lines of
  // "a\n\nb" are the blank one and b.
  for (const auto& c : std::vector<Case>{{"", 20, ""},
                                         {"a\nb\nc", 2, "b\nc"},
                                         {"a\nb\nc\n", 2, "b\nc"},
                                         {"a\r\nb\r\n", 5, "a\nb"},
                                         {"a\n\nb", 2, "\nb"},
                                         {"\n", 3, ""},
                                         {"x", 0, ""}}) {
    EXPECT_EQ(ffcmd::last_lines(c.text, c.n), c.last) << c.text;
  }
}

}  // namespace
