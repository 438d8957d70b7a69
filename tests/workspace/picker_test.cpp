/*
 * Checks how a folder is chosen through a desktop dialog and turned into a workspace entry. Fake
 * zenity, kdialog and PowerShell programs stand in for the real ones, so each test scripts what
 * the user answers and reads back the arguments or script the dialog received. The first tests on
 * each platform call the dialog function directly, and the later ones pass it to the picking step,
 * which probes the folder and, when asked, stores it in the shared config. The fakes are steered
 * through environment variables of the whole process, so a fixture has to set them before a pick.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "platform/folder_dialog.h"
#include "platform/host.h"
#include "support/host.h"
#include "support/test_env.h"
#include "support/workspace_helpers.h"
#include "workspace/picker.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Puts scripted stand-ins for the desktop dialogs first on PATH.
class DialogTest : public ::testing::Test {
 protected:
  // The skip returns before the old values are saved, which is why TearDown repeats the platform
  // test: it would otherwise set PATH to an empty string. Both values are read before either is
  // changed.
  void SetUp() override {
    if (platform::platform_name() == "windows") GTEST_SKIP() << "the Linux dialogs";
    saved_path_ = test::get_env("PATH").value_or("");
    saved_display_ = test::get_env("DISPLAY");
    fs::create_directories(bin_);
    test::set_env("PATH", test::path_with(bin_));
    test::set_env("DISPLAY", ":99");
  }
  // An unset DISPLAY is kept apart from an empty one, so it is unset again here and not set to "".
  void TearDown() override {
    if (platform::platform_name() == "windows") return;
    test::set_env("PATH", saved_path_);
    if (saved_display_) {
      test::set_env("DISPLAY", *saved_display_);
    } else {
      test::unset_env("DISPLAY");
    }
  }
  // A stand-in that records its arguments, one a line, then behaves as told.
  void dialog(const std::string& name, const std::string& body) {
    // The body comes last in the script, so its exit status is the one the caller sees. The
    // arguments are logged before it runs, so they are on disk even when the body exits at once or
    // kills its own shell.
    test::write_script(bin_ / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                        (tmp_.path() / (name + ".args")).string() + "\"\n" + body + "\n");
  }
  // Gives the arguments of the latest run only, since the script's ">" starts the log afresh each
  // time.
  std::string args_of(const std::string& name) { return test::read_file(tmp_.path() / (name + ".args")); }

  TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it: members are initialised in the order of
  // declaration.
  fs::path bin_ = tmp_.path() / "bin";
  std::string saved_path_;
  std::optional<std::string> saved_display_;
};

TEST_F(DialogTest, ZenityFirstThenKdialogAndTheirOutcomes) {
  // The spaces around the answer and the newline are expected to go, while the space inside "My
  // Project" stays.
  dialog("zenity", "printf '  /home/u/My Project  \\n'");
  dialog("kdialog", "echo /from/kdialog");
  auto chosen = platform::pick_folder_dialog("Bob's $HOME folder");
  ASSERT_TRUE(chosen) << chosen.error().full();
  EXPECT_EQ(*chosen, "/home/u/My Project");
  // The quote and "$HOME" come through as typed, which shows that the title reaches the program as
  // one argument and no shell expands it.
  EXPECT_EQ(args_of("zenity"), "--file-selection\n--directory\n--title=Bob's $HOME folder\n");

  // With zenity gone from the front of PATH, kdialog is asked. The title "-t" is joined to
  // "--title=", so it cannot be read as an option of its own.
  fs::remove(bin_ / "zenity");
  EXPECT_EQ(*platform::pick_folder_dialog("-t"), "/from/kdialog");
  EXPECT_TRUE(args_of("kdialog").starts_with("--title=-t\n--getexistingdirectory\n")) << args_of("kdialog");

  struct Case { std::string body; std::string message; };
  // Exit status 1, or success with nothing but blanks printed, counts as a cancel. With another
  // failing status the text on stderr becomes the message, and a silent failure or a death by
  // signal gets the general one.
  const Case cases[] = {
      {"exit 1", "directory selection cancelled"},
      {"exit 0", "directory selection cancelled"},
      {"printf '   \\n'", "directory selection cancelled"},
      {"echo 'Gtk: cannot open display' >&2; exit 255", "Gtk: cannot open display"},
      {"exit 3", "Windows folder picker failed"},
      {"kill -9 $$", "Windows folder picker failed"},
  };
  for (const auto& c : cases) {
    dialog("kdialog", c.body);
    auto r = platform::pick_folder_dialog("t");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().full(), c.message) << c.body;
  }

  fs::remove(bin_ / "kdialog");
  // PATH is cut down to the now empty folder, so that a dialog installed on the machine cannot be
  // found either.
  test::set_env("PATH", bin_.string());
  EXPECT_EQ(platform::pick_folder_dialog("t").error().full(),
            "failed to open Windows folder picker: neither zenity nor kdialog was found on PATH");
  // A dialog program exists again, but with neither display variable set the pick still has to
  // fail.
  dialog("zenity", "echo /x");
  test::unset_env("DISPLAY");
  test::unset_env("WAYLAND_DISPLAY");
  EXPECT_EQ(platform::pick_folder_dialog("t").error().plain(), "failed to open Windows folder picker");
}

TEST_F(DialogTest, PickProbesSavesAndReplacesInPlace) {
  fs::path folder = tmp_.path() / "picked";
  fs::create_directories(folder);
  dialog("zenity", "echo ' " + folder.string() + "'");
  fs::path config_path = tmp_.path() / "config.json";
  config::SharedConfig shared(config_path, config::ConnectorConfig{});
  // The real dialog function is handed over as a callback, so these picks run the whole way
  // through the fake zenity.
  FolderDialog real = [](const std::string& title) { return platform::pick_folder_dialog(title); };

  auto shown = pick_workspace_outcome(shared, Json{{"title", ""}}, real);
  ASSERT_TRUE(shown) << shown.error().full();
  EXPECT_EQ(args_of("zenity"), "--file-selection\n--directory\n--title=\n");  // an empty title is kept
  EXPECT_TRUE(shared.workspaces().empty());
  EXPECT_FALSE(fs::exists(config_path));
  // The keys are collected by iteration because their order is part of what is checked, with
  // "path" last.
  std::vector<std::string> keys;
  for (auto it = shown->begin(); it != shown->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "label", "fingerprint", "repo_name", "repo_remote_url", "repo_branch",
                                            "is_git_repo", "readable", "writable", "reason", "path"}));
  EXPECT_EQ((*shown)["path"], folder.string());
  EXPECT_EQ((*shown)["label"], "picked");

  // Here the request has no title at all, and the default one is used, unlike the empty title
  // above.
  ASSERT_TRUE(pick_workspace_outcome(shared, Json{{"save", true}}, real));
  EXPECT_EQ(args_of("zenity"), "--file-selection\n--directory\n--title=Select workspace folder\n");
  ASSERT_EQ(shared.workspaces().size(), 1u);
  // Looks for the fingerprint from the unsaved pick, so this also shows that picking the same
  // folder twice gives the same fingerprint.
  EXPECT_NE(test::read_file(config_path).find((*shown)["fingerprint"].get<std::string>()), std::string::npos);
  ASSERT_TRUE(pick_workspace_outcome(shared, Json{{"save", true}}, real));
  EXPECT_EQ(shared.workspaces().size(), 1u);  // the same folder again replaces its entry

  dialog("zenity", "exit 1");
  auto cancelled = pick_workspace_outcome(shared, Json{{"save", true}}, real);
  EXPECT_EQ(cancelled.error().full(), "directory selection cancelled");

  fs::path ro = tmp_.path() / "ro";
  fs::create_directories(ro);
  // Read and search rights without write: the probe can look at the folder, but saving it is
  // refused and the list stays at one entry.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  dialog("zenity", "echo " + ro.string());
  auto refused = pick_workspace_outcome(shared, Json{{"save", true}}, real);
  EXPECT_EQ(refused.error().full(), "workspace path is read-only: " + ro.string());
  EXPECT_EQ(shared.workspaces().size(), 1u);
}

// The Windows dialog through the stand-in powershell.exe of the test prefix
// (Wine has no PowerShell): it checks its arguments, keeps the script it was
// given, and answers as TC_TEST_DIALOG says.
class PowerShellDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::platform_name() != "windows") GTEST_SKIP() << "Windows only";
    test::set_env("TC_TEST_DIALOG_LOG", (tmp_.path() / "script.txt").string());
  }
  void TearDown() override {
    test::unset_env("TC_TEST_DIALOG_LOG");
    test::unset_env("TC_TEST_DIALOG");
  }
  Result<std::string> pick(const std::string& title, const std::string& answer) {
    test::set_env("TC_TEST_DIALOG", answer);
    return platform::pick_folder_dialog(title);
  }
  TempDir tmp_;
};

TEST_F(PowerShellDialogTest, TheScriptArrivesWholeAndTheAnswersRead) {
  // Quotes of both kinds, "$", a backslash before a quote and non-ASCII text
  // reach PowerShell unchanged, as one argument.
  const std::string title = "Bob's \"$env:USERNAME\" \\\" \xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9";
  auto chosen = pick(title, "  C:\\Users\\u\\My Project  ");
  ASSERT_TRUE(chosen) << chosen.error().full();
  EXPECT_EQ(*chosen, "C:\\Users\\u\\My Project");
  // Compares the whole script with the one the generator builds for this title, so a change made
  // to any character on the way shows up.
  EXPECT_EQ(test::read_file(tmp_.path() / "script.txt"), platform::powershell_folder_dialog_script(title));

  struct Case {
    std::string answer, message;
  };
  // An answer starting with "fail:" plays a PowerShell error. Its text is trimmed and becomes the
  // message, and with no text left the general message takes its place.
  const Case cases[] = {
      {"cancel", "directory selection cancelled"},
      {"   ", "directory selection cancelled"},
      {"fail:  Add-Type failed  ", "Add-Type failed"},
      {"fail:", "Windows folder picker failed"},
  };
  for (const auto& c : cases) {
    auto r = pick("t", c.answer);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().full(), c.message) << c.answer;
  }
}

TEST_F(PowerShellDialogTest, PickKeepsThePathAsTheDialogGaveIt) {
  fs::path folder = tmp_.path() / "picked";
  fs::create_directories(folder);
  config::SharedConfig shared(tmp_.path() / "config.json", config::ConnectorConfig{});
  FolderDialog real = [](const std::string& title) { return platform::pick_folder_dialog(title); };
  test::set_env("TC_TEST_DIALOG", folder.string());
  auto shown = pick_workspace_outcome(shared, Json{{"save", true}}, real);
  ASSERT_TRUE(shown) << shown.error().full();
  EXPECT_EQ((*shown)["path"], folder.string());
  EXPECT_EQ(shared.workspaces().size(), 1u);
  // The request names no title, so the default has to turn up inside the script as a quoted
  // PowerShell string.
  EXPECT_NE(test::read_file(tmp_.path() / "script.txt").find("$dialog.Description = 'Select workspace folder'\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tc::workspace
