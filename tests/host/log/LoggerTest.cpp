/*
 * Follows a log line from format string to output: the formatter is checked alone on a table of
 * cases, loggers then write into an in-memory sink, and the stderr sink and the fatal exit come
 * last. The sink is shared by the whole process, threads included, so a test that swaps it does so
 * through a fixture or a scoped object that ends with the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "host/BuildSettings.h"
#include "host/log/ExtensionLogger.h"
#include "host/log/Fatal.h"
#include "host/log/Logger.h"

namespace host::log {
namespace {

using ::testing::ElementsAre;

TEST(LogFormat, FillsIntegersAndPublicTextsInOrder) {
    using std::string_view;
    // `written` already holds the finished text, because formatMessage runs while the table is
    // being built, before any case name is on the trace.
    struct Case {
        const char* name;
        std::string written;
        const char* expected;
    };
    // An inserted text is not scanned again: its `%%` stays two characters, while `%%` in the
    // format itself becomes one. The lowest 64-bit integer is here because its magnitude has no
    // positive 64-bit counterpart, so negating it before printing would overflow.
    const Case cases[] = {
        {"integer", formatMessage("Consumer stream started (count %ld)", {std::int64_t{3}}),
         "Consumer stream started (count 3)"},
        {"negative integer", formatMessage("count %ld", {std::numeric_limits<std::int64_t>::min()}),
         "count -9223372036854775808"},
        {"text", formatMessage("Source format: %{public}s", {string_view("420v")}),
         "Source format: 420v"},
        {"both, in order",
         formatMessage("%{public}s %ld %{public}s",
                       {string_view("a"), std::int64_t{1}, string_view("b")}),
         "a 1 b"},
        {"a text holding format directives is written as it is",
         formatMessage("No converter to %{public}s", {string_view("%s%n%ld%{public}s%%")}),
         "No converter to %s%n%ld%{public}s%%"},
        {"percent escape", formatMessage("100%% %ld", {std::int64_t{5}}), "100% 5"},
        {"missing argument leaves the placeholder",
         formatMessage("count %ld of %ld", {std::int64_t{2}}), "count 2 of %ld"},
        {"extra arguments are ignored", formatMessage("plain", {std::int64_t{1}}), "plain"},
        {"other directives are plain text", formatMessage("%s %d %n", {std::int64_t{1}}),
         "%s %d %n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// capture.
class CapturedLog : public ::testing::Test {
  protected:
    void SetUp() override { installSink(capture); }
    // Runs even when an ASSERT ends the test early, so the capture does not stay installed for
    // later tests.
    void TearDown() override { installSink(nullptr); }
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
};

TEST_F(CapturedLog, ExtensionLoggerWritesItsSubsystemCategoryAndLevel) {
    const Logger& logger = extensionLogger();
    EXPECT_EQ(&logger, &extensionLogger());  // one logger, made once
    EXPECT_EQ(logger.subsystem(), settings::productIdentifier);
    EXPECT_EQ(logger.category(), "Extension");

    logger.log(Level::standard, "Travenly Cam extension started");
    logger.log(Level::error, "No converter to %{public}s", {std::string_view("420v")});
    const std::vector<Record> records = capture->records();
    // Must stop the test on a wrong count, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::standard);
    EXPECT_EQ(records[0].subsystem, settings::productIdentifier);
    EXPECT_EQ(records[0].category, "Extension");
    EXPECT_EQ(records[1].level, Level::error);
    EXPECT_THAT(capture->messages(),
                ElementsAre("Travenly Cam extension started", "No converter to 420v"));
    EXPECT_EQ(capture->count("No converter to 420v"), 1u);
    capture->clear();
    EXPECT_TRUE(capture->records().empty());
}

TEST_F(CapturedLog, LinesFromManyThreadsAreAllKept) {
    // Four threads write 100 lines each, so a lost or torn record would bring the exact-match
    // count below 400.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                extensionLogger().log(Level::standard, "Consumer stream started (count %ld)",
                                      {std::int64_t{1}});
            }
        });
    }
    // Joining first means every write is finished before the count, and a std::thread destroyed
    // while still joinable would terminate the process.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(capture->count("Consumer stream started (count 1)"), 400u);
}

TEST(StderrSink, LineNamesTheLevelSubsystemAndCategory) {
    EXPECT_EQ(StderrSink::formatLine(Record{Level::error, "com.example", "Extension", "Oops"}),
              "error [com.example:Extension] Oops");
    // Level::standard is printed as "default", not under its own name.
    EXPECT_EQ(StderrSink::formatLine(Record{Level::standard, "s", "c", "m"}), "default [s:c] m");
}

TEST(StderrSink, IsTheSinkUntilAnotherIsInstalled) {
    const ScopedSink none(nullptr);
    EXPECT_NE(dynamic_cast<StderrSink*>(currentSink().get()), nullptr);
    // Capturing has to begin before the logger writes, and reading the text back ends it.
    testing::internal::CaptureStderr();
    extensionLogger().log(Level::standard, "Travenly Cam extension started");
    const std::string written = testing::internal::GetCapturedStderr();
    // Matching only the end allows for other output before the line. The newline is added when the
    // sink writes, since formatLine returns none.
    EXPECT_THAT(written,
                ::testing::EndsWith(std::string("default [") + settings::productIdentifier +
                                    ":Extension] Travenly Cam extension started\n"));
}

// The statement runs in a child process, so the abort does not end the test run; the pattern is
// matched against the child's stderr, closing newline included.
TEST(FatalDeathTest, WritesTheMessageAndAborts) {
    EXPECT_DEATH(fatal("Failed to add device: no room"),
                 "^Fatal error: Failed to add device: no room\n$");
}

}  // namespace
}  // namespace host::log
