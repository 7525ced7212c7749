// Where log lines go and how they are written: journal fields and the standard-error line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "host/log/Logger.h"
#include "host/services/JournalSink.h"
#include "tests/linux/BusFixture.h"

namespace {

using host::log::Level;
using host::log::Record;
using host::services::JournalSink;

// Standard error goes into a pipe for the scope, and comes back after.
class StderrCapture {
  public:
    // The pipe's write end is duplicated over descriptor 2 while saved_ keeps the old one. If
    // pipe2 fails, saved_ stays -1, standard error is untouched and text() returns an empty
    // string. Nothing reads the pipe until text(), so what is written before that must fit in its
    // buffer, or the writer blocks.
    StderrCapture() {
        if (pipe2(fds_, O_CLOEXEC) == 0) {
            saved_ = dup(STDERR_FILENO);
            dup2(fds_[1], STDERR_FILENO);
        }
    }
    ~StderrCapture() {
        restore();
        close(fds_[0]);
    }
    // Everything written since construction; restores standard error.
    std::string text() {
        // Restoring comes first because it closes both write ends, descriptor 2 and fds_[1]. A
        // read reports end of file only once no write end is open; the loop would otherwise wait
        // forever.
        restore();
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    // Runs from text() and again from the destructor; saved_ going back to -1 makes the second
    // call do nothing, so no descriptor is closed twice.
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            close(fds_[1]);
            saved_ = -1;
        }
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(JournalEntry, CarriesMessagePriorityIdentifierSubsystemAndCategory) {
    struct Case {
        Level level;
        const char* priority;
    };
    // 6 and 3 are the syslog priorities for informational and error messages.
    for (const Case& c : {Case{Level::standard, "PRIORITY=6"}, Case{Level::error, "PRIORITY=3"}}) {
        SCOPED_TRACE(c.priority);
        const Record record{c.level, "com.morvex.TravenlyCam", "Extension",
                            "App connected to sink"};
        // Compares the whole list, so the order and number of fields count too.
        EXPECT_EQ(JournalSink::fields(record, host::services::kExtensionIdentifier),
                  (std::vector<std::string>{"MESSAGE=App connected to sink", c.priority,
                                            "SYSLOG_IDENTIFIER=travenly-cam-extension",
                                            "TRAVENLY_SUBSYSTEM=com.morvex.TravenlyCam",
                                            "TRAVENLY_CATEGORY=Extension"}));
    }
}

// A format directive inside a text argument must reach the log as plain text in every sink;
// read as a format it would print garbage or write through %n.
TEST(LogText, FormatDirectivesInsideATextArgumentAreWrittenAsTheyAre) {
    auto capture = std::make_shared<host::log::CaptureSink>();
    {
        const host::log::ScopedSink installed(capture);
        const host::log::Logger logger("com.morvex.TravenlyCam", "Extension");
        // The argument holds a %{public}s of its own. Only the one in the format may be replaced;
        // the argument's must come out unchanged, and so must %%, which stays two characters.
        const std::string_view hostile = "%s%n%d %{public}s %ld %%";
        logger.log(Level::error, "No converter to %{public}s", {hostile});
    }

    const std::string expected = "No converter to %s%n%d %{public}s %ld %%";
    ASSERT_EQ(capture->messages(), std::vector<std::string>{expected});
    const Record record = capture->records().front();
    EXPECT_EQ(JournalSink::fields(record, "x").front(), "MESSAGE=" + expected);
    EXPECT_EQ(host::log::StderrSink::formatLine(record),
              "error [com.morvex.TravenlyCam:Extension] " + expected);
}

TEST(StderrLine, IsOneLineWithTimestampLevelSubsystemCategoryAndText) {
    StderrCapture capture;
    // The record goes to the sink directly, without a Logger, so its %s is already final text and
    // must not be treated as a format.
    host::log::StderrSink().write(
        Record{Level::standard, "com.morvex.TravenlyCam", "Extension", "Source format: %s 420v"});
    const std::string written = capture.text();
    // regex_match has to match the whole text, so a second line or a missing newline fails.
    EXPECT_TRUE(std::regex_match(
        written, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} default )"
                            R"(\[com\.morvex\.TravenlyCam:Extension\] Source format: %s 420v\n)")))
        << written;
}

TEST(JournalStream, ChoosesTheJournalOnlyForItsOwnStreamOrAService) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/stream";
    // An ordinary file plays standard error here; its device and inode numbers form the text that
    // the cases below vary.
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    const std::string dev = std::to_string(status.st_dev);
    const std::string ino = std::to_string(status.st_ino);

    struct Case {
        const char* what;
        std::optional<std::string> journalStream;
        const char* invocationId;
        bool journal;
    };
    for (const Case& c : {
             // Without an invocation id, both numbers must equal those of fd. An extra digit makes
             // a different number: inode 52 with "1" appended is 521.
             Case{"the stream is standard error", dev + ":" + ino, nullptr, true},
             Case{"standard error was redirected since", dev + ":" + ino + "1", nullptr, false},
             Case{"other device", "1" + dev + ":" + ino, nullptr, false},
             Case{"no colon", dev + ino, nullptr, false},
             Case{"trailing text", dev + ":" + ino + "x", nullptr, false},
             Case{"empty numbers", ":", nullptr, false},
             Case{"negative", "-" + dev + ":" + ino, nullptr, false},
             Case{"neither", std::nullopt, nullptr, false},
             Case{"empty invocation", std::nullopt, "", false},
             Case{"a service", std::nullopt, "0123456789abcdef0123456789abcdef", true},
             Case{"a service with stderr elsewhere", "1:1", "0123456789abcdef", true},
         }) {
        SCOPED_TRACE(c.what);
        // A null pointer stands for a value that is absent, while ":" and "1:1" are present but do
        // not name this stream.
        const char* stream = c.journalStream ? c.journalStream->c_str() : nullptr;
        EXPECT_EQ(host::services::logsToJournal(stream, c.invocationId, fd), c.journal);
    }
    close(fd);
}

}  // namespace
