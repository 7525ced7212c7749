// travenly-cam-extension on a private PipeWire: what consumers of the node receive, how their
// coming and going reaches the camera, and what the extension does when PipeWire is not there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/BuildSettings.h"
#include "host/dispatch/SerialQueue.h"
#include "host/media/PixelFormat.h"
#include "host/services/SessionBusCenter.h"
#include "tests/backends/pipewire/PipeWireFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::countLines;
using testsupport::Inbox;
using testsupport::parseReport;
using testsupport::PrivatePipeWire;
using testsupport::Process;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

const std::string kStarted = std::string(host::settings::appGroupIdentifier) + ".consumers-started";
const std::string kStopped = std::string(host::settings::appGroupIdentifier) + ".consumers-stopped";
const std::string kQueryState = std::string(host::settings::appGroupIdentifier) + ".query-state";

class CameraOnPipeWire : public ::testing::Test {
  protected:
    void TearDown() override {
        // The extension runs in a process of its own: what its sanitizers found is in its log.
        EXPECT_EQ(countLines(log(), "Sanitizer"), 0u) << log();
    }

    void startDaemon(bool sessionBus) {
        daemon = PrivatePipeWire::start({sessionBus});
        if (!daemon) {
            GTEST_SKIP() << "pipewire (or dbus-daemon) is not installed or did not start";
        }
    }

    // Starts the extension and waits until it has published its nodes; the time that took.
    Clock::duration startExtension() {
        const auto began = Clock::now();
        extension = Process::spawn({TRAVENLY_EXTENSION_PATH}, daemon->environment(),
                                   daemon->file("extension.log"));
        EXPECT_TRUE(extension);
        EXPECT_TRUE(waitUntil([&] { return countLines(log(), "extension started") == 1; }, 5s))
            << log();
        return Clock::now() - began;
    }

    std::string log() const { return extension ? extension->output() : std::string(); }

    std::unique_ptr<Process> consumer(const std::string& name, std::vector<std::string> arguments) {
        std::vector<std::string> argv{"timeout", "20", TRAVENLY_TEST_CONSUMER_PATH, "--name", name};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Process::spawn(argv, daemon->environment(), daemon->file(name + ".txt"));
    }

    // Runs a consumer to its end; its report.
    std::map<std::string, std::string> consume(const std::string& name,
                                               std::vector<std::string> arguments) {
        auto process = consumer(name, std::move(arguments));
        EXPECT_TRUE(process);
        EXPECT_EQ(process->wait(25s), 0);
        return parseReport(process->output());
    }

    // GStreamer's source reading the node in the format, for `buffers` frames. No session
    // manager runs here: the link is made by hand once the source's port is there.
    std::unique_ptr<Process> gstreamer(const std::string& name, const std::string& format,
                                       int buffers) {
        auto gst = Process::spawn(
            {"timeout", "20", "gst-launch-1.0", "-v", "pipewiresrc",
             "num-buffers=" + std::to_string(buffers), "stream-properties=props,node.name=" + name,
             "!", "video/x-raw,format=" + format + ",width=1280,height=720,framerate=30/1", "!",
             "identity", "silent=false", "!", "fakesink"},
            daemon->environment(), daemon->file(name + ".txt"));
        EXPECT_TRUE(gst);
        EXPECT_TRUE(waitUntil(
            [&] {
                auto link = Process::spawn(
                    {"timeout", "5", "pw-link", "travenly-cam-output:out_0", name + ":in_0"},
                    daemon->environment(), daemon->file("pw-link.txt"));
                return link && link->wait(6s) == 0;
            },
            10s));
        return gst;
    }

    // A producer feeding a solid colour into the input, linked by hand as a session manager would;
    // with `frames` it falls silent after that many and stays linked.
    std::unique_ptr<Process> producer(const std::string& name, std::vector<std::string> colour,
                                      int frames) {
        std::vector<std::string> argv{"timeout", "20", TRAVENLY_TEST_PRODUCER_PATH, name};
        argv.insert(argv.end(), colour.begin(), colour.end());
        argv.insert(argv.end(), {"--frames", std::to_string(frames)});
        auto process = Process::spawn(argv, daemon->environment(), daemon->file(name + ".txt"));
        EXPECT_TRUE(process);
        EXPECT_TRUE(waitUntil(
            [&] {
                auto link = Process::spawn(
                    {"timeout", "5", "pw-link", name + ":out_0", "travenly-cam-input:in_0"},
                    daemon->environment(), daemon->file("pw-link.txt"));
                return link && link->wait(6s) == 0;
            },
            10s));
        return process;
    }

    // Waits for the log line, to order the steps of a test by what the camera saw.
    bool waitForLine(const std::string& line, std::size_t count = 1) {
        return waitUntil([&] { return countLines(log(), line) >= count; }, 10s);
    }

    std::unique_ptr<PrivatePipeWire> daemon;
    std::unique_ptr<Process> extension;
};

double number(const std::map<std::string, std::string>& report, const std::string& key) {
    const auto found = report.find(key);
    return found == report.end() ? -1.0 : std::atof(found->second.c_str());
}

TEST_F(CameraOnPipeWire, PublishesTheOutputNodeApplicationsList) {
    startDaemon(false);
    const auto took = startExtension();
    std::printf("[ figure ] output node ready %.1f ms after the process started\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 2s);

    auto dump = Process::spawn({"timeout", "10", "pw-dump"}, daemon->environment(),
                               daemon->file("dump.json"));
    ASSERT_TRUE(dump);
    ASSERT_EQ(dump->wait(15s), 0);
    const std::string json = dump->output();
    for (const char* property :
         {R"("node.name": "travenly-cam-output")", R"("node.description": "Travenly Cam")",
          R"("media.class": "Video/Source")", R"("media.role": "Camera")",
          R"("media.name": "Travenly Cam Output")",
          R"("device.product.name": "Travenly Virtual Camera")",
          R"("device.vendor.name": "Morvex")", R"("device.serial": ")"}) {
        SCOPED_TRACE(property);
        EXPECT_NE(json.find(property), std::string::npos);
    }
}

TEST_F(CameraOnPipeWire, BgraAndNv12ConsumersEachGetThirtyCardsASecond) {
    startDaemon(false);
    startExtension();
    struct Case {
        const char* format;
        const char* negotiated;
        double stride;
        double size;
    };
    for (const Case c : {Case{"BGRA", "BGRA 1280x720", 5120, 5120 * 720},
                         Case{"NV12", "NV12 1280x720", 1280, 1280 * 720 * 3 / 2}}) {
        SCOPED_TRACE(c.format);
        const auto report =
            consume(std::string("c-") + c.format, {"--format", c.format, "--seconds", "3"});
        EXPECT_NEAR(number(report, "fps"), 30.0, 3.0);
        EXPECT_GE(number(report, "frames"), 75);
        EXPECT_EQ(report.at("negotiated").rfind(c.negotiated, 0), 0u) << report.at("negotiated");
        EXPECT_EQ(number(report, "stride"), c.stride);
        EXPECT_EQ(number(report, "size"), c.size);
        // Every frame carries its host time.
        EXPECT_EQ(number(report, "headers"), number(report, "frames"));
        std::printf("[ figure ] %s card to consumer: median %.2f ms, p99 %.2f ms\n", c.format,
                    number(report, "latency-median-us") / 1000.0,
                    number(report, "latency-p99-us") / 1000.0);
    }
    EXPECT_EQ(countLines(log(), "Source format: 420v"), 1u);
}

// A consumer that works on one frame while it shows another gives each buffer back a frame or more
// late; a buffer it gave back is named in the link's io area until the next cycle, and a frame
// queued in it then was lost: a quarter of the frames for one that keeps one.
TEST_F(CameraOnPipeWire, ConsumersKeepingUpToFourFramesGetEveryFrame) {
    startDaemon(false);
    startExtension();
    for (const char* format : {"BGRA", "NV12"}) {
        for (const char* keep : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(format) + " keeping " + keep);
            const auto report = consume(std::string("keep-") + keep + format,
                                        {"--format", format, "--seconds", "2", "--keep", keep});
            EXPECT_GE(number(report, "frames"), 50);
            EXPECT_NEAR(number(report, "fps"), 30.0, 2.0);
            // Each links right after the one before left, onto buffers made afresh: the io area
            // still names the buffer the last one gave back, and none of the first frames may
            // go missing for it.
            EXPECT_EQ(number(report, "seq-gaps"), 0) << number(report, "first-gap-frame");
        }
    }
}

TEST_F(CameraOnPipeWire, GStreamersSourceReceivesTheCard) {
    startDaemon(false);
    startExtension();
    for (const char* format : {"BGRA", "NV12"}) {
        SCOPED_TRACE(format);
        auto gst = gstreamer(std::string("gst-") + format, format, 60);
        ASSERT_TRUE(gst);
        EXPECT_EQ(gst->wait(15s), 0) << gst->output();
        EXPECT_EQ(countLines(gst->output(), "chain"), 60u);
    }
}

// One frame as the tracing consumer saw it: arrival and the centre's bytes.
struct SeenFrame {
    double atMs = 0;
    int bytes[6] = {0, 0, 0, 0, 0, 0};  // B G R A, or Y then (at 4, 5) Cb Cr
};

std::vector<SeenFrame> seenFrames(const std::string& output) {
    std::vector<SeenFrame> frames;
    std::istringstream lines(output);
    std::string word;
    while (lines >> word) {
        if (word != "frame") {
            continue;
        }
        SeenFrame frame;
        lines >> frame.atMs;
        for (int& b : frame.bytes) {
            lines >> b;
        }
        frames.push_back(frame);
    }
    return frames;
}

TEST_F(CameraOnPipeWire, TheAppsColourReachesConsumersAndTheCardReturnsWhenItFallsSilent) {
    startDaemon(false);
    startExtension();
    // (R, G, B) = (200, 60, 30); in NV12 its BT.601 video-range encoding.
    struct Case {
        const char* format;
        std::vector<int> expected;  // the bytes that identify the app's frame
        std::vector<int> at;        // where they are in SeenFrame::bytes
        int tolerance;
    };
    const Case cases[] = {{"BGRA", {30, 60, 200, 255}, {0, 1, 2, 3}, 0},
                          {"NV12", {101, 94, 192}, {0, 4, 5}, 2}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        auto reader = consumer(std::string("reader-") + c.format,
                               {"--format", c.format, "--seconds", "4.5", "--trace"});
        ASSERT_TRUE(waitForLine("Consumer stream started (count 1)", ++round));
        auto app = producer("app-" + std::to_string(round), {"30", "60", "200", "255"}, 60);
        EXPECT_EQ(reader->wait(15s), 0);

        const auto frames = seenFrames(reader->output());
        auto isApp = [&](const SeenFrame& f) {
            for (std::size_t i = 0; i < c.at.size(); ++i) {
                if (std::abs(f.bytes[c.at[i]] - c.expected[i]) > c.tolerance) {
                    return false;
                }
            }
            return true;
        };
        std::size_t appFrames = 0;
        std::size_t firstApp = frames.size();
        std::size_t lastApp = frames.size();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (isApp(frames[i])) {
                ++appFrames;
                firstApp = std::min(firstApp, i);
                lastApp = i;
            }
        }
        // The app's frames in one run, no card among them (most of its sixty: the slower trees
        // relay fewer), then the card.
        EXPECT_GE(appFrames, 30u);
        ASSERT_LT(firstApp, frames.size());
        EXPECT_EQ(lastApp - firstApp + 1, appFrames) << "a card between the app's frames";
        ASSERT_LT(lastApp + 1, frames.size()) << "no card after the app fell silent";
        const double cardAfterMs = frames[lastApp + 1].atMs - frames[lastApp].atMs;
        EXPECT_LE(cardAfterMs, 500.0);
        std::printf("[ figure ] %s: card back %.0f ms after the app's last frame\n", c.format,
                    cardAfterMs);
        // The app stayed linked all along: the card is the one for a silent app.
        EXPECT_EQ(countLines(log(), "App disconnected from sink"),
                  static_cast<std::size_t>(round - 1))
            << log();
        EXPECT_EQ(countLines(log(), "App frames stopped; showing placeholder"),
                  static_cast<std::size_t>(round));
        app.reset();
        ASSERT_TRUE(waitForLine("App disconnected from sink", round));
    }
}

#if defined(TRAVENLY_QUEUE_STAMP)
// From pipewiresink's queue (a host time stamped into the frame) to the consumer of the output,
// in both of pipewiresink's modes. Generous bounds: the figures are what matter.
TEST_F(CameraOnPipeWire, AppFramesReachAConsumerWithinMilliseconds) {
    startDaemon(false);
    startExtension();
    int round = 0;
    for (const char* mode : {"provide", "default"}) {
        SCOPED_TRACE(mode);
        auto reader = consumer(std::string("reader-") + mode, {"--stamp", "--seconds", "6"});
        ASSERT_TRUE(waitForLine("Consumer stream started (count 1)", ++round));
        const std::string name = std::string("sink-") + mode;
        auto sink = Process::spawn(
            {"timeout", "20", "gst-launch-1.0", "-q", "videotestsrc", "is-live=true",
             "pattern=solid-color", "foreground-color=0xffc83c1e", "!",
             "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1", "!", "pipewiresink",
             std::string("mode=") + mode, "stream-properties=props,node.name=" + name},
            [&] {
                auto env = daemon->environment();
                env.push_back(std::string("LD_PRELOAD=") + TRAVENLY_QUEUE_STAMP);
                return env;
            }(),
            daemon->file(name + ".txt"));
        ASSERT_TRUE(sink);
        EXPECT_TRUE(waitUntil(
            [&] {
                auto link = Process::spawn(
                    {"timeout", "5", "pw-link", name + ":out_0", "travenly-cam-input:in_0"},
                    daemon->environment(), daemon->file("pw-link.txt"));
                return link && link->wait(6s) == 0;
            },
            10s));
        EXPECT_EQ(reader->wait(15s), 0);
        sink.reset();
        const auto report = parseReport(reader->output());
        const double median = number(report, "latency-median-us") / 1000.0;
        const double p99 = number(report, "latency-p99-us") / 1000.0;
        std::printf(
            "[ figure ] pipewiresink mode=%s queue to consumer: median %.2f ms, p99 %.2f ms\n",
            mode, median, p99);
        EXPECT_GT(median, 0.0);
        EXPECT_LT(median, 30.0);
        ASSERT_TRUE(waitForLine("App disconnected from sink", round));
    }
}
#endif

TEST_F(CameraOnPipeWire, TwoConsumersThenOneThenNone) {
    startDaemon(true);
    Inbox inbox;
    auto queue = host::dispatch::SerialQueue::create("test.notifications", {});
    auto center = host::services::SessionBusCenter::connect(
        {host::services::notifyInterfaceName(), daemon->busAddress(), 5s});
    ASSERT_TRUE(center->connected());
    host::notify::Token started = -1;
    host::notify::Token stopped = -1;
    ASSERT_EQ(center->registerDispatch(kStarted, &started, queue,
                                       [&](host::notify::Token) { inbox.add("started"); }),
              0u);
    ASSERT_EQ(center->registerDispatch(kStopped, &stopped, queue,
                                       [&](host::notify::Token) { inbox.add("stopped"); }),
              0u);
    startExtension();

    auto first = consumer("first", {"--seconds", "4"});
    ASSERT_TRUE(waitForLine("Consumer stream started (count 1)"));
    auto second = consumer("second", {"--format", "BGRA", "--seconds", "1.5"});
    ASSERT_TRUE(waitForLine("Consumer stream started (count 2)"));
    EXPECT_EQ(second->wait(10s), 0);
    EXPECT_TRUE(waitForLine("Consumer stream stopped (count 1)"));
    EXPECT_EQ(first->wait(10s), 0);
    EXPECT_TRUE(waitForLine("Consumer stream stopped (count 0)"));

    EXPECT_TRUE(inbox.waitFor("stopped", 1, 5s));
    EXPECT_EQ(inbox.count("started"), 1u);
    EXPECT_EQ(inbox.count("stopped"), 1u);
    EXPECT_GE(number(parseReport(second->output()), "frames"), 30);
    EXPECT_GE(number(parseReport(first->output()), "frames"), 100);
    center->cancel(started);
    center->cancel(stopped);
}

// Any process of the user may send query-state. A flood of them put one device-queue task on
// the queue per signal, and each answer waited on the bus thread behind the flood: the camera
// answered seconds late and its frames stopped.
TEST_F(CameraOnPipeWire, AFloodOfQueriesNeitherStopsTheFramesNorDelaysTheNextAnswer) {
    startDaemon(true);
    Inbox inbox;
    auto queue = host::dispatch::SerialQueue::create("test.notifications", {});
    auto center = host::services::SessionBusCenter::connect(
        {host::services::notifyInterfaceName(), daemon->busAddress(), 5s});
    ASSERT_TRUE(center->connected());
    host::notify::Token started = -1;
    ASSERT_EQ(center->registerDispatch(kStarted, &started, queue,
                                       [&](host::notify::Token) { inbox.add("started"); }),
              0u);
    startExtension();
    auto reader = consumer("through-flood", {"--seconds", "8"});
    ASSERT_TRUE(waitForLine("Consumer stream started (count 1)"));
    ASSERT_TRUE(inbox.waitFor("started", 1, 5s));

    // Another process of the user sends the flood, as fast as the bus takes it.
    auto flooder =
        Process::spawn({"timeout", "60", TRAVENLY_TEST_BUS_FLOOD_PATH, kQueryState, "300000"},
                       daemon->environment(), daemon->file("flood.txt"));
    ASSERT_TRUE(flooder);
    EXPECT_EQ(flooder->wait(60s), 0);
    EXPECT_EQ(countLines(flooder->output(), "sent 300000 failed 0"), 1u) << flooder->output();
    // Once the answers to the flood have stopped (none for a quarter of a second), one more.
    const auto floodEnd = Clock::now();
    std::size_t answered = inbox.count("started");
    for (std::size_t last = 0; answered != last && Clock::now() - floodEnd < 10s;) {
        last = answered;
        std::this_thread::sleep_for(250ms);
        answered = inbox.count("started");
    }
    EXPECT_GT(answered, 1u);  // the flood was heard
    std::printf("[ figure ] the flood's answers stopped %.0f ms after it\n",
                std::chrono::duration<double, std::milli>(Clock::now() - floodEnd).count() - 250.0);
    const auto asked = Clock::now();
    ASSERT_EQ(center->post(kQueryState), 0u);
    EXPECT_TRUE(inbox.waitFor("started", answered + 1, 1s));
    std::printf("[ figure ] answer after a flood of 300000 queries: %.1f ms (%zu answers to it)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - asked).count(),
                answered - 1);

    EXPECT_EQ(reader->wait(10s), 0);
    const auto report = parseReport(reader->output());
    EXPECT_GE(number(report, "fps"), 25.0);
    std::printf("[ figure ] frames a second through the flood: %.2f\n", number(report, "fps"));
    center->cancel(started);
}

// PipeWire hands a consumer that links while another reads the format the node sends, whatever
// it offered: a consumer that takes only BGRA was given NV12. Such a link is refused, with one
// line, before it counts; the consumer reading goes on.
TEST_F(CameraOnPipeWire, AConsumerThatCannotTakeTheFormatBeingSentIsRefusedBeforeItCounts) {
    startDaemon(false);
    startExtension();
    struct Case {
        const char* reading;
        const char* refused;
    };
    std::size_t refusals = 0;
    for (const Case c : {Case{"NV12", "BGRA"}, Case{"BGRA", "NV12"}}) {
        SCOPED_TRACE(std::string(c.refused) + " while " + c.reading + " is read");
        auto reader = consumer(std::string("reading-") + c.reading,
                               {"--format", c.reading, "--seconds", "3"});
        ASSERT_TRUE(waitForLine("Consumer stream started (count 1)", refusals + 1));
        const auto refused =
            consume(std::string("refused-") + c.refused, {"--format", c.refused, "--seconds", "1"});
        EXPECT_EQ(number(refused, "frames"), 0);
        ++refusals;
        EXPECT_EQ(countLines(log(), "Refused consumer link"), refusals) << log();
        EXPECT_EQ(reader->wait(10s), 0);
        EXPECT_NEAR(number(parseReport(reader->output()), "fps"), 30.0, 3.0);
        ASSERT_TRUE(waitForLine("Consumer stream stopped (count 0)", refusals));
    }
    EXPECT_EQ(countLines(log(), "(count 2)"), 0u) << log();

    // GStreamer's source, asking for NV12 while BGRA is read, is refused the same way.
    auto bgra = consumer("bgra", {"--format", "BGRA", "--seconds", "3"});
    ASSERT_TRUE(waitForLine("Consumer stream started (count 1)", refusals + 1));
    auto nv12 = gstreamer("gst-nv12", "NV12", 30);
    ASSERT_TRUE(nv12);
    EXPECT_TRUE(
        waitUntil([&] { return countLines(log(), "Refused consumer link") > refusals; }, 5s));
    nv12->signal(SIGTERM);
    nv12->wait(5s);
    EXPECT_EQ(countLines(nv12->output(), "chain"), 0u);
    EXPECT_EQ(bgra->wait(10s), 0);
    EXPECT_GE(number(parseReport(bgra->output()), "frames"), 75);
    EXPECT_EQ(countLines(log(), "(count 2)"), 0u) << log();
}

TEST_F(CameraOnPipeWire, AConsumerRightAfterOneThatKeptItsBuffersGetsFrames) {
    startDaemon(false);
    startExtension();
    // Leaves without giving back any buffer, as the V4L2 wrapper does when its application
    // closes; three times in a row.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto greedy = consume("greedy", {"--seconds", "1", "--hold", "64", "--vanish"});
        EXPECT_GE(number(greedy, "frames"), 10);
        const auto next = consume("next", {"--seconds", "1.5"});
        EXPECT_GE(number(next, "frames"), 30);
    }
}

TEST_F(CameraOnPipeWire, AConsumerThatHoldsEveryBufferDoesNotStopTheOthersForGood) {
    startDaemon(false);
    startExtension();
    auto steady = consumer("steady", {"--seconds", "6", "--trace"});
    ASSERT_TRUE(waitForLine("Consumer stream started (count 1)"));
    std::this_thread::sleep_for(500ms);
    // Takes every buffer within half a second and would keep them until it vanishes at 2.5 s;
    // it is unlinked a second after the buffers ran out.
    const auto greedy = consume("greedy", {"--seconds", "2.5", "--hold", "64", "--vanish"});
    EXPECT_GE(number(greedy, "frames"), 10);
    EXPECT_EQ(steady->wait(10s), 0);
    // Stalled for about a second while the greedy one held everything, then fed again.
    EXPECT_GE(number(parseReport(steady->output()), "frames"), 120);
    std::istringstream trace(steady->output());
    std::size_t lastThreeSeconds = 0;
    for (std::string line; std::getline(trace, line);) {
        double atMs = 0;
        if (std::sscanf(line.c_str(), "frame %lf", &atMs) == 1 && atMs >= 3000.0) {
            ++lastThreeSeconds;
        }
    }
    EXPECT_GE(lastThreeSeconds, 75u);
    EXPECT_EQ(countLines(log(), "No free output buffer for a second"), 1u) << log();
    EXPECT_EQ(countLines(log(), "Unlinked consumer link"), 1u) << log();
    // Its link stayed counted while the node renewed its buffers.
    EXPECT_TRUE(waitForLine("Consumer stream stopped (count 0)"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(countLines(log(), "Consumer stream stopped (count 0)"), 1u) << log();
}

// A consumer that holds every buffer while it is alone keeps them; one that comes then is fed,
// and the one that holds them is unlinked.
TEST_F(CameraOnPipeWire, AConsumerThatHeldEveryBufferAloneIsUnlinkedWhenAnotherComes) {
    startDaemon(false);
    startExtension();
    auto greedy = consumer("greedy-first", {"--seconds", "5", "--hold", "64"});
    ASSERT_TRUE(waitForLine("No free output buffer for a second"));
    EXPECT_EQ(countLines(log(), "Unlinked consumer link"), 0u) << log();
    const auto later = consume("later", {"--seconds", "2.5"});
    EXPECT_GE(number(later, "frames"), 50);
    EXPECT_EQ(countLines(log(), "Unlinked consumer link"), 1u) << log();
    greedy->signal(SIGTERM);
    greedy->wait(5s);
}

TEST_F(CameraOnPipeWire, ExitsNonZeroWithinASecondWhenPipeWireDies) {
    startDaemon(false);
    startExtension();
    const auto killed = Clock::now();
    daemon->kill();
    const auto status = extension->wait(5s);
    const auto took = Clock::now() - killed;
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(countLines(log(), "error ["), 1u) << log();
    std::printf("[ figure ] exited %.1f ms after PipeWire was killed\n",
                std::chrono::duration<double, std::milli>(took).count());
}

// As its unit stops it: the nodes go at once, one stop line, status 0.
TEST_F(CameraOnPipeWire, StopsCleanlyOnSigtermOrSigint) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
        startDaemon(false);
        startExtension();
        auto reader = consumer(std::string("reader-") + std::to_string(number),
                               {"--format", "BGRA", "--seconds", "5"});
        ASSERT_TRUE(reader);
        std::this_thread::sleep_for(500ms);
        const auto began = Clock::now();
        extension->signal(number);
        const auto status = extension->wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        const auto took = Clock::now() - began;
        std::printf("[ figure ] stopped %.1f ms after the signal\n",
                    std::chrono::duration<double, std::milli>(took).count());
        // ThreadSanitizer's runtime waits a second at exit (atexit_sleep_ms) on its own.
        EXPECT_LT(took, 3s);
        EXPECT_EQ(countLines(log(), std::string("Travenly Cam extension stopping (") +
                                        (number == SIGTERM ? "SIGTERM" : "SIGINT") + ")"),
                  1u)
            << log();
        EXPECT_EQ(countLines(log(), "error ["), 0u) << log();
        auto dump = Process::spawn({"timeout", "10", "pw-dump"}, daemon->environment(),
                                   daemon->file("dump-after-stop.json"));
        ASSERT_TRUE(dump);
        ASSERT_EQ(dump->wait(15s), 0);
        EXPECT_EQ(countLines(dump->output(), "travenly-cam-output"), 0u);
        reader.reset();
        extension.reset();
    }
}

TEST_F(CameraOnPipeWire, ASecondExtensionOfTheUserExitsAtOnceAndPublishesNothing) {
    startDaemon(false);
    startExtension();
    const auto began = Clock::now();
    auto second = Process::spawn({TRAVENLY_EXTENSION_PATH}, daemon->environment(),
                                 daemon->file("second.log"));
    ASSERT_TRUE(second);
    const auto status = second->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_LT(Clock::now() - began, 1s);
    const std::string output = second->output();
    EXPECT_EQ(countLines(output, "Travenly Cam is already running (pid " +
                                     std::to_string(extension->pid()) + ")"),
              1u)
        << output;
    EXPECT_EQ(countLines(output, "extension started"), 0u);

    auto dump = Process::spawn({"timeout", "10", "pw-dump"}, daemon->environment(),
                               daemon->file("dump.json"));
    ASSERT_TRUE(dump);
    ASSERT_EQ(dump->wait(15s), 0);
    EXPECT_EQ(countLines(dump->output(), R"("node.name": "travenly-cam-output")"), 1u);
    EXPECT_EQ(countLines(dump->output(), R"("node.name": "travenly-cam-input")"), 1u);
    // The first still serves.
    const auto report = consume("after-second", {"--format", "BGRA", "--seconds", "1"});
    EXPECT_GE(number(report, "frames"), 20);
}

TEST_F(CameraOnPipeWire, HelpVersionAndBadOptionsAnswerWithoutServing) {
    testsupport::TempDir empty;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;
    };
    const std::string tryHelp = "Try 'travenly-cam-extension --help'.";
    const Case cases[] = {
        {{"--help"}, 0, "Usage: travenly-cam-extension [--help] [--version]"},
        {{"-h"}, 0, "Usage: travenly-cam-extension [--help] [--version]"},
        {{"--version"}, 0, std::string("travenly-cam-extension ") + TRAVENLY_VERSION},
        {{"--bogus"}, 2, "travenly-cam-extension: unknown option '--bogus'"},
        {{"--help=yes"}, 2, "travenly-cam-extension: option '--help' takes no value"},
        {{"serve"}, 2, "travenly-cam-extension: takes no arguments ('serve')"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const std::string file = empty.path() + "/out" + std::to_string(++n) + ".txt";
        std::vector<std::string> argv{TRAVENLY_EXTENSION_PATH};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto run = Process::spawn(argv, {"XDG_RUNTIME_DIR=" + empty.path()}, file);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->wait(5s), c.status);
        const std::string output = run->output();
        EXPECT_EQ(output.substr(0, output.find('\n')), c.firstLine) << output;
        EXPECT_EQ(output.find(tryHelp) != std::string::npos, c.status == 2) << output;
        EXPECT_EQ(countLines(output, "PipeWire"), 0u) << output;
    }
}

TEST_F(CameraOnPipeWire, WithoutPipeWireAtStartUpLogsOneErrorAndExitsNonZero) {
    testsupport::TempDir empty;
    auto lonely =
        Process::spawn({TRAVENLY_EXTENSION_PATH},
                       {"XDG_RUNTIME_DIR=" + empty.path(), "PIPEWIRE_RUNTIME_DIR=" + empty.path()},
                       empty.path() + "/extension.log");
    ASSERT_TRUE(lonely);
    const auto status = lonely->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const std::string output = lonely->output();
    EXPECT_EQ(countLines(output, "error ["), 1u) << output;
    EXPECT_EQ(countLines(output, "Could not reach PipeWire: " + empty.path() +
                                     "/pipewire-0: No such file or directory"),
              1u)
        << output;
    EXPECT_EQ(countLines(output, "extension started"), 0u);
}

}  // namespace
