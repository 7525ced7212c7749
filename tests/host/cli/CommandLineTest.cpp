// Every program's command line, read as GNU programs read theirs: the forms of an option and its
// value, operands anywhere, "--", and a line that names what is wrong.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/cli/CommandLine.h"

namespace {

using host::cli::Option;
using host::cli::parse;
using Words = std::vector<std::string>;
using Given = std::vector<std::pair<std::string, std::string>>;

// "source" and "seconds" share their first letter on purpose: "--sou" can only mean source, while
// "--s" fits both and has to be refused. Source has no short letter, so "-s" can only mean
// seconds, and quiet is the one option that takes no value.
constexpr Option kOptions[] = {{"source", true}, {"seconds", true, 's'}, {"quiet", false, 'q'}};

TEST(CommandLine, ReadsEveryFormOfAnOptionAndItsValue) {
    struct Case {
        Words arguments;
        Given options;
        Words operands;
        // Rows that leave out the last one or two fields get false for them, so a row such as
        // {{"-h"}, {}, {}, true} expects help without version.
        bool help = false;
        bool version = false;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{"--source", "pattern"}, {{"source", "pattern"}}, {}},
        {{"--source=color:2060A0"}, {{"source", "color:2060A0"}}, {}},
        {{"--source="}, {{"source", ""}}, {}},
        {{"--sou", "x"}, {{"source", "x"}}, {}},  // an unambiguous prefix
        {{"-s", "3"}, {{"seconds", "3"}}, {}},
        {{"-s3"}, {{"seconds", "3"}}, {}},
        {{"-qs3"}, {{"quiet", ""}, {"seconds", "3"}}, {}},
        {{"a", "--quiet", "b"}, {{"quiet", ""}}, {"a", "b"}},
        {{"--", "--quiet", "-x"}, {}, {"--quiet", "-x"}},
        {{"--source", "--quiet"}, {{"source", "--quiet"}}, {}},  // a value may start with a dash
        {{"--source", "a", "--source", "b"}, {{"source", "a"}, {"source", "b"}}, {}},
        {{"-h"}, {}, {}, true},
        {{"--help", "--version"}, {}, {}, true, true},
        {{"-V"}, {}, {}, false, true},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& word : c.arguments) {
            trace += word + " ";
        }
        SCOPED_TRACE(trace);
        // With no third argument, options are still recognised after an operand, which the row "a
        // --quiet b" depends on.
        const host::cli::Parsed parsed = parse(c.arguments, kOptions);
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options, c.options);
        EXPECT_EQ(parsed.operands, c.operands);
        EXPECT_EQ(parsed.help, c.help);
        EXPECT_EQ(parsed.version, c.version);
    }
}

TEST(CommandLine, CanEndTheOptionsAtTheFirstOperand) {
    // In the default mode the second "--quiet" would be taken as an option and "-i" refused as
    // unknown. Here everything from "ffmpeg" on has to come back untouched and in order, so that
    // it can serve as another program's command line.
    const host::cli::Parsed parsed =
        parse({"--quiet", "ffmpeg", "-i", "--quiet"}, kOptions, host::cli::Operands::endOptions);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options, (Given{{"quiet", ""}}));
    EXPECT_EQ(parsed.operands, (Words{"ffmpeg", "-i", "--quiet"}));
}

TEST(CommandLine, SaysWhatIsWrongNamingTheOption) {
    // The message names just the part at fault: "--bogus=1" is reported without its value, and
    // "-qx" as '-x', because q is known and only the x after it is not.
    const std::pair<Words, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-qx"}, "unknown option '-x'"},
        {{"--source"}, "option '--source' needs a value"},
        {{"-s"}, "option '-s' needs a value"},
        {{"--quiet=yes"}, "option '--quiet' takes no value"},
        {{"--help=1"}, "option '--help' takes no value"},
        {{"--s", "1"}, "option '--s' is ambiguous"},  // source, seconds
    };
    for (const auto& [arguments, error] : cases) {
        SCOPED_TRACE(error);
        EXPECT_EQ(parse(arguments, kOptions).error, error);
    }
    // A second parse starts afresh, whatever the first left.
    EXPECT_EQ(parse({"--quiet"}, kOptions).options, (Given{{"quiet", ""}}));
}

}  // namespace
