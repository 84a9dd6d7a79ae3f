// The loaders as start-up runs them: the working directory's config.yaml, the settings
// file it names, the plain-log lines and the exit status. Each case runs in a child
// process, which is free to change its working directory and to exit.

#include <gtest/gtest.h>

#include "modules/logger/logger.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"
#include "modules/configs/serverConfig/configFile.h"
#include "modules/configs/serverConfig/serverConfig.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

// Gives each test a directory of its own for config.yaml and s.yaml. A test writes them in the
// parent process, then EXPECT_EXIT runs loadBoth in a child and matches its exit status and what
// it wrote to stderr.
class Loaders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "configsTest.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the text of a file already there, which lets the case loops reuse the same two names.
  void write(const std::string& name, std::string_view text) { std::ofstream(dir_ / name) << text; }

  // Loads both files from the test directory and exits 0 when neither load ended the process.
  [[noreturn]] void loadBoth() {
    // Status 2 means the directory could not be entered and 3 that the values did not arrive. Both
    // differ from the 1 with which a failed load ends the process, so a failing test tells them
    // apart.
    if (chdir(dir_.c_str()) != 0) std::_Exit(2);
    serverConfig::LoadServerConfig();
    // Has to follow LoadServerConfig, which fills in the path used here; without a config.yaml the
    // path is empty.
    orvSettingsConfig::LoadOrvSettingsConfig(serverConfig::Cfg.OrvSettingsConfigPath);
    // The settings files that load with a path set a length of 6, so finding 6 shows the value
    // reached Cfg. With no path there is nothing to fill, and that passes too.
    const bool filled = orvSettingsConfig::Cfg.VoiceWebCode.Length == 6 || serverConfig::Cfg.OrvSettingsConfigPath.empty();
    logger::Flush();  // lines are written by the logger's own thread
    // _Exit runs no destructors or exit handlers, so lines still queued at this point would be
    // lost without the Flush before it.
    std::_Exit(filled ? 0 : 3);
  }

  fs::path dir_;
};

// Neither missing file stops start-up. The second line has nothing between "open " and the colon
// because no config.yaml named a settings file.
TEST_F(Loaders, MissingFilesAreLoggedAndLeaveEverythingEmpty) {
  EXPECT_EXIT(loadBoth(), ExitedWithCode(0),
              "^[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] failed to load yaml file open config.yaml: no such file or "
              "directory\n.* failed to load yaml file open : no such file or directory\n$");
}

// An empty file counts as loaded, so the first of the two lines from the missing-files test is
// gone.
TEST_F(Loaders, EmptyConfigWritesOnlyTheSettingsLine) {
  write("config.yaml", "");
  EXPECT_EXIT(loadBoth(), ExitedWithCode(0), "^[^\n]* failed to load yaml file open : no such file or directory\n$");
}

TEST_F(Loaders, BothFilesLoadSilently) {
  write("config.yaml", "orv_settings_config_path: s.yaml\n");
  write("s.yaml", "voice_web_code:\n  letters: ABC\n  length: 6\n");
  // The pattern matches only an empty stderr, so a single logged line would fail the test.
  EXPECT_EXIT(loadBoth(), ExitedWithCode(0), "^$");
}

TEST_F(Loaders, ParseFailuresEndTheProcess) {
  struct Case {
    std::string_view config, settings, line;
  } cases[] = {
      {"debug: maybe\n", "", "failed to unmarshal config yamlyaml: line 1: cannot unmarshal \"maybe\""},
      {"orv_settings_config_path: s.yaml\n", "voice_web_code:\n  length: abc\n",
       "failed to unmarshal orvSettingsConfig yaml: line 2: "},
      {"orv_settings_config_path: s.yaml\n", "voice_web_code:\n  length: -1\n",
       "invalid orvSettingsConfig: voice_web_code.length must not be negative\n"},
      {"orv_settings_config_path: s.yaml\n", "voice_web_code:\n  length: 4\n",
       "invalid orvSettingsConfig: voice_web_code.letters must not be empty when length is positive\n"},
  };
  // The first case ends in config.yaml, before s.yaml is opened; the others need a good
  // config.yaml to get as far as the settings file.
  for (const auto& c : cases) {
    write("config.yaml", c.config);
    write("s.yaml", c.settings);
    // Without anchors the pattern may match anywhere in stderr, so the time in front of the line
    // does not matter.
    EXPECT_EXIT(loadBoth(), ExitedWithCode(1), std::string(c.line)) << c.config << c.settings;
  }
}

// Unknown keys are named one line each, before start-up goes on or a value check ends it.
TEST_F(Loaders, UnknownKeysAreLoggedBeforeGoingOn) {
  struct Case {
    std::string_view config, settings;
    int status;
    std::string_view lines;
  } cases[] = {
      {"orv_settings_config_path: s.yaml\nservers:\n  web:\n    allowed_orgins: x\n",
       "voice_web_code:\n  letters: ABC\n  length: 6\n  lenght: 7\n", 0,
       "^[^\n]* unknown key servers\\.web\\.allowed_orgins in config\\.yaml "
       "\\(did you mean servers\\.web\\.allowed_origins\\?\\)\n"
       "[^\n]* unknown key voice_web_code\\.lenght in s\\.yaml \\(did you mean voice_web_code\\.length\\?\\)\n$"},
      {"Debug: true\nextra:\n  a: 1\n  b: 2\n", "", 0,
       "^[^\n]* unknown key Debug in config\\.yaml \\(did you mean debug\\?\\)\n"
       "[^\n]* unknown key extra in config\\.yaml\n"
       "[^\n]* failed to load yaml file open : no such file or directory\n$"},
      {"servers:\n  web:\n    max_message_byte: 5\n    max_message_bytes: 0\n", "", 1,
       "^[^\n]* unknown key servers\\.web\\.max_message_byte in config\\.yaml [^\n]*\n"
       "[^\n]* invalid config yaml: servers\\.web\\.max_message_bytes must be positive\n$"},
  };
  // An unknown key costs a line but not the start: the third case exits with 1 because
  // max_message_bytes is 0, not because of the misspelt key above it. In the first case "lenght:
  // 7" is ignored and length stays 6, which loadBoth checks. For "extra" only the parent is named,
  // not a and b below it.
  for (const auto& c : cases) {
    write("config.yaml", c.config);
    write("s.yaml", c.settings);
    EXPECT_EXIT(loadBoth(), ExitedWithCode(c.status), std::string(c.lines)) << c.config << c.settings;
  }
}

TEST_F(Loaders, ReadErrorsReadLikeTheSystemCall) {
  struct Case {
    std::string path, error;  // error empty: read whole
    std::size_t size;
  } cases[] = {
      {(dir_ / "none").string(), "open " + (dir_ / "none").string() + ": no such file or directory", 0},
      {dir_.string(), "read " + dir_.string() + ": is a directory", 0},
      {(dir_ / "f").string(), "", 40000},  // more than one read's buffer
  };
  // The table holds only paths, so the file may be created after it, as long as that is before the
  // first read.
  write("f", std::string(40000, 'x'));
  // A directory can be opened but not read, so its error starts with "read" where the missing
  // file's starts with "open".
  for (const auto& c : cases) {
    const auto [content, err] = serverConfig::ReadWholeFile(c.path);
    EXPECT_EQ(err.Text(), c.error) << c.path;
    EXPECT_EQ(bool(err), !c.error.empty()) << c.path;
    // A failed read hands back no content, hence the size 0 in both error cases.
    EXPECT_EQ(content.size(), c.size) << c.path;
  }
}

}  // namespace
