/*
 * Runs whole captures in-process and judges them by what they leave in the output directory: the
 * frame table, the snapshots and the log. The Capture fixture turns a short argument list into
 * options that point at a directory of its own, runCapture fills that directory, and readFrames
 * and rate turn the table back into colours and frame rates. The other tests need no run: one
 * checks the option parser, the other holds measureFrame against a byte-by-byte sum over the same
 * pixels.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/travenly-cam-capture/CaptureOptions.h"
#include "tools/travenly-cam-capture/CaptureRun.h"
#include "tools/travenly-cam-capture/FrameImage.h"

namespace {

struct Row {
    std::uint64_t hostTimeNs;
    std::string format;
    double c0, c1, c2;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. A missing file gives an empty header, which fails the check, and no
// rows, so callers must test for emptiness before they use front() or back().
std::vector<Row> readFrames(const std::filesystem::path& csv) {
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "index,host_time_ns,format,width,height,c0,c1,c2,c3");
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string index, time, format, width, height, c0, c1, c2;
        std::getline(fields, index, ',');
        std::getline(fields, time, ',');
        std::getline(fields, format, ',');
        std::getline(fields, width, ',');
        std::getline(fields, height, ',');
        std::getline(fields, c0, ',');
        std::getline(fields, c1, ',');
        std::getline(fields, c2, ',');
        EXPECT_EQ(width, "1280");
        EXPECT_EQ(height, "720");
        rows.push_back({std::stoull(time), format, std::stod(c0), std::stod(c1), std::stod(c2)});
    }
    return rows;
}

// Frames per second over the rows whose host times lie in [from, to) seconds after the first.
double rate(const std::vector<Row>& rows, double from, double to) {
    if (rows.empty()) {
        return 0;
    }
    const std::uint64_t t0 = rows.front().hostTimeNs;
    std::size_t n = 0;
    for (const Row& r : rows) {
        const double at = static_cast<double>(r.hostTimeNs - t0) / 1e9;
        n += (at >= from && at < to) ? 1 : 0;
    }
    return static_cast<double>(n) / (to - from);
}

class Capture : public ::testing::Test {
  protected:
    // Process id and test name keep tests that run at the same time apart. This is only a path:
    // the fixture creates no directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("travenly-capture-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override { std::filesystem::remove_all(dir); }

    capture::Options parse(std::vector<std::string> args) {
        args.insert(args.begin(), {"--out", dir.string()});
        auto parsed = capture::parseOptions(args);
        EXPECT_TRUE(parsed.ok());
        return parsed.value();
    }
};

TEST_F(Capture, AConsumerGetsThirtyCardsASecondAndThenTheAppsFrames) {
    // The app connects at 0.2 s, sends nothing until 1.6 s, then keeps sending to the end of the
    // run. That leaves a stretch of cards and a stretch of app frames to measure, and makes the
    // last row an app frame.
    const auto options = parse({"--seconds", "3.2", "--app-join", "0.2", "--app-send", "1.6-3.2",
                                "--app-color", "2060A0", "--snapshot", "0.5", "--snapshot", "2.5"});
    capture::CaptureSummary summary;
    const host::Result<void> ran = capture::runCapture(options, summary);
    ASSERT_TRUE(ran) << ran.error().message;
    const auto rows = readFrames(dir / "frames.csv");
    ASSERT_GT(rows.size(), 60u);
    // Cards while the app is silent, then the app's frames as it sends them.
    EXPECT_NEAR(rate(rows, 0.2, 1.4), 30, 3);
    // The window keeps about 0.3 s clear of both the start and the end of sending, so the change
    // of source stays out of the count. It is 1 s long and passes with about 27 to 33 frames.
    EXPECT_NEAR(rate(rows, 1.9, 2.9), 30, 3);
    const Row& late = rows.back();
    EXPECT_EQ(late.format, "BGRA");
    // 2060A0 is red 20, green 60, blue A0, and the channels come as blue, green, red, so the means
    // are 160, 96 and 32. A frame of one colour has its own byte value as its mean, hence the
    // tight tolerance.
    EXPECT_NEAR(late.c0, 0xA0, 0.01);
    EXPECT_NEAR(late.c1, 0x60, 0.01);
    EXPECT_NEAR(late.c2, 0x20, 0.01);
    EXPECT_TRUE(std::filesystem::exists(dir / "snapshot-0.5.png"));
    EXPECT_TRUE(std::filesystem::exists(dir / "snapshot-2.5.png"));

    std::ifstream log(dir / "log.txt");
    std::stringstream text;
    text << log.rdbuf();
    // Each text is searched for on its own, so their order is not checked. The newline at the end
    // makes sure the logged text stops there.
    for (const char* line :
         {"default Travenly Cam extension started\n", "default Consumer stream started (count 1)\n",
          "default App connected to sink\n", "default Forwarding app frames to consumers\n",
          "default Consumer stream stopped (count 0)\n"}) {
        EXPECT_NE(text.str().find(line), std::string::npos) << line;
    }
}

TEST_F(Capture, In420vTheCardArrivesConvertedAtThirtyFramesASecond) {
    const auto options = parse({"--seconds", "2", "--format", "420v"});
    capture::CaptureSummary summary;
    const host::Result<void> ran = capture::runCapture(options, summary);
    ASSERT_TRUE(ran) << ran.error().message;
    const auto rows = readFrames(dir / "frames.csv");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().format, "420v");
    EXPECT_NEAR(rate(rows, 0.2, 1.8), 30, 3);
}

TEST(CaptureOptions, BadOptionsAreNamedInOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {{}, "--out DIR is required"},
             {{"--out"}, "option '--out' needs a value"},
             {{"--out", "d", "--format", "RGBA"}, "bad value for --format: RGBA"},
             {{"--out", "d", "--seconds", "-1"}, "bad value for --seconds: -1"},
             {{"--out", "d", "--seconds", "2x"}, "bad value for --seconds: 2x"},
             {{"--out", "d", "--app-send", "3-1"}, "bad value for --app-send: 3-1"},
             // Times beyond the longest run would overflow the nanosecond conversion.
             {{"--out", "d", "--seconds", "3600.5"}, "bad value for --seconds: 3600.5"},
             {{"--out", "d", "--app-send", "1e300-1e301"}, "bad value for --app-send: 1e300-1e301"},
             {{"--out", "d", "--app-send", "1-3601"}, "bad value for --app-send: 1-3601"},
             {{"--out", "d", "--app-join", "1e19"}, "bad value for --app-join: 1e19"},
             {{"--out", "d", "--app-leave", "3600.001"}, "bad value for --app-leave: 3600.001"},
             {{"--out", "d", "--snapshot", "inf"}, "bad value for --snapshot: inf"},
             {{"--out", "d", "--snapshot", "nan"}, "bad value for --snapshot: nan"},
             {{"--out", "d", "--app-color", "12345"}, "bad value for --app-color: 12345"},
             {{"--out", "d", "--consumers", "many"}, "bad value for --consumers: many"},
             {{"--out", "d", "--fps", "60"}, "unknown option '--fps'"},
         }) {
        const auto parsed = capture::parseOptions(c.args);
        ASSERT_TRUE(!parsed) << c.message;
        EXPECT_EQ(parsed.error().message, c.message);
    }
    const auto good = capture::parseOptions(
        {"--out",      "d", "--format",   "420v",  "--seconds",   "5",      "--consumers", "2",
         "--app-join", "1", "--app-send", "1.5-4", "--app-color", "FF0080", "--app-leave", "4.5",
         "--snapshot", "2", "--snapshot", "4.75"});
    ASSERT_TRUE(good.ok());
    const auto& o = good.value();
    // The four characters of 420v as ASCII bytes, the first one highest: 34 is '4', 32 is '2', 30
    // is '0', 76 is 'v'.
    EXPECT_EQ(o.format, 0x34323076u);
    EXPECT_EQ(o.seconds, 5);
    EXPECT_EQ(o.consumers, 2);
    EXPECT_EQ(o.appJoin, 1);
    EXPECT_EQ(o.appSend, (std::pair<double, double>{1.5, 4}));
    EXPECT_EQ(o.appColor, 0xFF0080u);
    EXPECT_EQ(o.appLeave, 4.5);
    ASSERT_EQ(o.snapshots.size(), 2u);
    // A repeated --snapshot adds to the list, and the entry keeps its text as typed; the capture
    // test above expects that text in the file name.
    EXPECT_EQ(o.snapshots[1].text, "4.75");
    // The bound itself is a time like any other.
    const auto longest = capture::parseOptions(
        {"--out", "d", "--seconds", "3600", "--app-send", "0-3600", "--snapshot", "3600"});
    EXPECT_TRUE(longest.ok());
}

}  // namespace

namespace {

TEST(CaptureFrameMeans, MatchAPlainSumOverEveryPixel) {
    struct Case {
        std::uint32_t format;
        std::int64_t width, height;
    };
    // 37 and 42 are not multiples of 4, so code that sums four or more pixels at a time has a
    // remainder to handle at the end of a row.
    for (const Case c : {Case{host::media::pixelformat::bgra, 1280, 720},
                         Case{host::media::pixelformat::bgra, 37, 5},
                         Case{host::media::pixelformat::yuv420v, 1280, 720},
                         Case{host::media::pixelformat::yuv420v, 42, 6}}) {
        SCOPED_TRACE(c.width);
        auto buffer = host::media::PixelBuffer::create(c.format, c.width, c.height);
        std::uint32_t seed = 12345;
        std::vector<std::array<double, 4>> planeSums;
        for (std::size_t p = 0; p < buffer->planeCount(); ++p) {
            const auto& plane = buffer->plane(p);
            // Fills whole rows, including any padding past the visible width, so a mean that took
            // in padding would almost surely differ.
            for (std::size_t i = 0; i < plane.bytesPerRow * plane.height; ++i) {
                // The arithmetic wraps modulo 2^32, and the fixed seed gives the same bytes on
                // every run. The top byte is taken because the low bits of such a generator repeat
                // soon.
                seed = seed * 1664525u + 1013904223u;
                plane.data[i] = static_cast<std::uint8_t>(seed >> 24);
            }
        }
        std::array<double, 4> expected{};
        if (c.format == host::media::pixelformat::bgra) {
            const auto& plane = buffer->plane(0);
            for (std::size_t y = 0; y < plane.height; ++y) {
                for (std::size_t x = 0; x < plane.width * 4; ++x) {
                    expected[x % 4] += plane.data[y * plane.bytesPerRow + x];
                }
            }
            for (double& e : expected) {
                e /= static_cast<double>(plane.width * plane.height);
            }
        } else {
            const auto& luma = buffer->plane(0);
            const auto& chroma = buffer->plane(1);
            for (std::size_t y = 0; y < luma.height; ++y) {
                for (std::size_t x = 0; x < luma.width; ++x) {
                    expected[0] += luma.data[y * luma.bytesPerRow + x];
                }
            }
            for (std::size_t y = 0; y < chroma.height; ++y) {
                for (std::size_t x = 0; x < chroma.width * 2; ++x) {
                    // Chroma width counts byte pairs: even bytes go to channel 1, odd ones to
                    // channel 2. A 42 x 6 image has 21 x 3 pairs, so each chroma sum is divided by
                    // 63.
                    expected[1 + x % 2] += chroma.data[y * chroma.bytesPerRow + x];
                }
            }
            expected[0] /= static_cast<double>(luma.width * luma.height);
            expected[1] /= static_cast<double>(chroma.width * chroma.height);
            expected[2] /= static_cast<double>(chroma.width * chroma.height);
        }
        const auto means = capture::measureFrame(*buffer);
        for (int i = 0; i < means.channelCount; ++i) {
            // The sums are exact: even the largest possible, 1280 x 720 x 255 = 235,008,000, fits
            // a double without rounding. The order of adding therefore cannot matter, and a
            // comparison to within 4 units in the last place is enough.
            EXPECT_DOUBLE_EQ(means.channels[static_cast<std::size_t>(i)],
                             expected[static_cast<std::size_t>(i)]);
        }
    }
}

}  // namespace
