// The Linux stand-ins for the desktop dialogs, run against small fake programs on a
// temporary PATH that record their arguments and answer as told.
#include "app/dialogs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace tolvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::waitFor;

// Makes a temporary folder the whole PATH, so a program looked up by name is found just when a
// test has installed it there. The installed scripts and args() communicate through files in that
// folder.
class FakePrograms {
public:
    FakePrograms() : path_("PATH", dir_.str().c_str()) {}

    // Installs `name`, which prints `output` and ends with `status`.
    void install(const std::string& name, const std::string& output = "", int status = 0) {
        test::writeFile(dir_ / (name + ".stdout"), output);
        // The script finds its files through $0 and resets PATH because the test's own has no cat
        // or mv. A NUL ends each argument, so spaces and newlines survive. Renaming the finished
        // .tmp file keeps a waiting args() from reading a partial list.
        test::writeFile(dir_ / name,
                        "#!/bin/sh\n"
                        "me=\"$0\"\nPATH=/usr/bin:/bin\n"
                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$me.args.tmp\" && mv \"$me.args.tmp\" "
                        "\"$me.args\"\n"
                        "cat \"$me.stdout\"\n"
                        "exit " + std::to_string(status) + "\n");
        ::chmod((dir_ / name).c_str(), 0755);
    }

    // The arguments of the last run, once it has recorded them.
    std::vector<std::string> args(const std::string& name) const {
        const auto file = dir_ / (name + ".args");
        // Any existing .args file ends the wait, and install() leaves an earlier one in place, so
        // read a program's arguments before running it again.
        if (!waitFor([&] { return std::filesystem::exists(file); })) return {"<never ran>"};
        const std::string raw = test::readFile(file);
        std::vector<std::string> out;
        std::size_t start = 0;
        // For "a\0b\0" the ends are 1 and 3, giving "a" and "b"; the search from 4 then finds
        // nothing. An empty argument stays as an empty string.
        for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
            out.push_back(raw.substr(start, end - start));
        }
        return out;
    }

private:
    // dir_ must be declared before path_, whose initializer uses it. Destruction runs in reverse,
    // so path_ goes first.
    TempDir dir_;
    ScopedEnv path_;
};

using Args = std::vector<std::string>;

TEST(LinuxDialogs, FolderPickerReturnsTheTrimmedFolderOrCancel) {
    FakePrograms fake;
    fake.install("zenity", "  /home/ana/My Downloads \n");
    // The old value shows that the picker overwrites it. A false result means no error here, and
    // trimming keeps the space inside the folder name.
    std::string folder = "stale";
    EXPECT_FALSE(showFolderPicker(folder));
    EXPECT_EQ(folder, "/home/ana/My Downloads");
    EXPECT_EQ(fake.args("zenity"),
              (Args{"--file-selection", "--directory", "--title=Select download folder for Tolvane Bridge:"}));

    fake.install("zenity", "", 1);  // Cancel or closed
    EXPECT_FALSE(showFolderPicker(folder));
    EXPECT_EQ(folder, "");

    // Status 1 counts as a cancel without an error, while another status such as 5 is reported.
    fake.install("zenity", "", 5);
    const auto err = showFolderPicker(folder);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "exit status 5");
    EXPECT_EQ(folder, "");
}

TEST(LinuxDialogs, MissingProgramsAreErrorsOrNo) {
    FakePrograms fake;  // an empty PATH folder
    std::string folder;
    const auto err = showFolderPicker(folder);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("zenity"), std::string::npos) << err->message;
    EXPECT_FALSE(askUserConfirm("Install mkcert now?"));
    EXPECT_TRUE(openURL("https://github.com/FiloSottile/mkcert"));
    showUserAlert("title", "message");  // nothing to show, nothing to report
    showUserNotification("title", "message");
}

TEST(LinuxDialogs, ConfirmIsYesOnlyForOk) {
    FakePrograms fake;
    // The leading dash, markup and shell characters must arrive as plain text. Joining the
    // question to --text= keeps its dash from being read as an option.
    const std::string question = "-x <b>Install</b> mkcert & trust it? $HOME `id`";
    fake.install("zenity", "", 0);
    EXPECT_TRUE(askUserConfirm(question));
    EXPECT_EQ(fake.args("zenity"), (Args{"--question", "--title=Tolvane Bridge", "--no-markup", "--ok-label=OK",
                                         "--cancel-label=Cancel", "--text=" + question}));
    // The exit status alone decides, so a printed OK with status 1 is still a no.
    fake.install("zenity", "OK\n", 1);  // Cancel, whatever was printed
    EXPECT_FALSE(askUserConfirm(question));
}

TEST(LinuxDialogs, AlertNotificationAndUrlPassTextsUnchanged) {
    FakePrograms fake;
    fake.install("zenity");
    fake.install("notify-send");
    fake.install("xdg-open");
    const std::string message = "brew failed:\n  $ 'quoted' \"double\" `tick` \xE2\x80\x98typo\xE2\x80\x99 \\ end";
    showUserAlert("--Enable HTTPS failed", message);
    EXPECT_EQ(fake.args("zenity"),
              (Args{"--info", "--title=--Enable HTTPS failed", "--no-markup", "--text=" + message}));
    showUserNotification("-HTTPS enabled", "Tolvane Bridge now serves on https://127.0.0.1:8765");
    // The -- ends the options, so a title that starts with a dash is taken as text.
    EXPECT_EQ(fake.args("notify-send"), (Args{"--app-name=Tolvane Bridge", "--expire-time=3000", "--",
                                              "-HTTPS enabled", "Tolvane Bridge now serves on https://127.0.0.1:8765"}));
    EXPECT_FALSE(openURL("https://github.com/FiloSottile/mkcert"));
    EXPECT_EQ(fake.args("xdg-open"), (Args{"https://github.com/FiloSottile/mkcert"}));
}

}  // namespace
}  // namespace tolvane
