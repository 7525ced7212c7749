// The session and the output node in this process, against a private PipeWire: the calls a
// consumer's coming and going makes into the stream's source, the bytes a consumer reads, and
// the frames that are dropped.
#include "backends/pipewire/OutputNode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/pipewire/Session.h"
#include "host/media/FormatDescription.h"
#include "host/media/PixelFormat.h"
#include "tests/backends/pipewire/PipeWireFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::parseReport;
using testsupport::PrivatePipeWire;
using testsupport::Process;
using testsupport::waitUntil;

// An output stream's source that records the calls the node's lane makes into it.
class RecordingSource final : public host::cmio::CMIOExtensionStreamSource {
  public:
    host::cmio::CMIOExtensionStreamProperties streamPropertiesForProperties(
        const host::cmio::PropertySet&, host::cmio::Error*) override {
        return {};
    }
    bool setStreamProperties(const host::cmio::CMIOExtensionStreamProperties& properties,
                             host::cmio::Error*) override {
        if (const auto index = properties.activeFormatIndex()) {
            record("index " + std::to_string(*index));
        }
        return true;
    }
    bool authorizedToStartStreamForClient(const host::cmio::ClientRef&) override { return true; }
    bool startStream(host::cmio::Error*) override {
        record("start");
        return !refuseStart;
    }
    bool stopStream(host::cmio::Error*) override {
        record("stop");
        return true;
    }
    std::vector<host::cmio::StreamFormatRef> formats() override {
        std::vector<host::cmio::StreamFormatRef> out;
        for (std::uint32_t code :
             {host::media::pixelformat::bgra, host::media::pixelformat::yuv420v}) {
            out.push_back(host::cmio::makeStreamFormat(
                host::media::VideoFormatDescription::create(code, 1280, 720),
                host::media::Time::make(1, 30), host::media::Time::make(1, 30), std::nullopt));
        }
        return out;
    }
    host::cmio::PropertySet availableProperties() override { return {}; }

    std::atomic<bool> refuseStart{false};

    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

  private:
    void record(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;  // guarded by lock_
};

// A solid frame of the format, its rows wider than the picture so that only a stride-correct
// copy reads right.
host::media::SampleBufferRef solidFrame(std::uint32_t code, std::uint8_t a, std::uint8_t b,
                                        std::uint8_t c, std::uint8_t d) {
    const bool bgra = code == host::media::pixelformat::bgra;
    const std::size_t stride = bgra ? 1280 * 4 + 256 : 1280 + 128;
    auto memory = std::make_shared<std::vector<std::uint8_t>>(stride * 720 * 2, 0xee);
    std::vector<host::media::PixelBuffer::Plane> planes;
    if (bgra) {
        for (std::size_t row = 0; row < 720; ++row) {
            for (std::size_t x = 0; x < 1280; ++x) {
                std::uint8_t* p = memory->data() + row * stride + x * 4;
                p[0] = a, p[1] = b, p[2] = c, p[3] = d;
            }
        }
        planes.push_back({memory->data(), stride, 1280, 720, stride * 720});
    } else {
        std::uint8_t* luma = memory->data();
        std::uint8_t* chroma = memory->data() + stride * 720;
        for (std::size_t row = 0; row < 720; ++row) {
            std::fill_n(luma + row * stride, 1280, a);
        }
        for (std::size_t row = 0; row < 360; ++row) {
            for (std::size_t x = 0; x < 640; ++x) {
                chroma[row * stride + 2 * x] = b;
                chroma[row * stride + 2 * x + 1] = c;
            }
        }
        planes.push_back({luma, stride, 1280, 720, stride * 720});
        planes.push_back({chroma, stride, 640, 360, stride * 360});
    }
    auto image =
        host::media::PixelBuffer::createWithPlanes(code, 1280, 720, std::move(planes), memory);
    return std::make_shared<host::media::SampleBuffer>(
        image, host::media::VideoFormatDescription::create(code, 1280, 720),
        host::media::SampleTimingInfo{});
}

// The memory this process has locked (VmLck), in kB; -1 when it cannot be read.
// A "kB" line of this process's status ("VmLck:", "RssShmem:"); -1 without it.
long statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + field.size());
        }
    }
    return -1;
}

long lockedKilobytes() {
    return statusKilobytes("VmLck:");
}

// Fills a lent buffer with one colour, through its own planes and strides: one row made, then
// copied down (quick in the sanitizer trees too, which the drawing thread has to keep pace in).
void fillSolid(host::media::PixelBuffer& image, const std::uint8_t (&bytes)[4]) {
    const auto fillPlane = [](const host::media::PixelBuffer::Plane& plane,
                              const std::uint8_t* pattern, std::size_t patternBytes) {
        std::vector<std::uint8_t> row(plane.bytesPerRow);
        for (std::size_t x = 0; x + patternBytes <= row.size(); x += patternBytes) {
            std::memcpy(row.data() + x, pattern, patternBytes);
        }
        for (std::size_t y = 0; y < plane.height; ++y) {
            std::memcpy(plane.data + y * plane.bytesPerRow, row.data(), row.size());
        }
    };
    if (image.pixelFormat() == host::media::pixelformat::bgra) {
        fillPlane(image.plane(0), bytes, 4);
        return;
    }
    fillPlane(image.plane(0), bytes, 1);
    fillPlane(image.plane(1), bytes + 1, 2);
}

using Status = host::cmio::OutputBufferLoan::Status;

class OutputNodeOnPipeWire : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon = PrivatePipeWire::start({});
        if (!daemon) {
            GTEST_SKIP() << "pipewire is not installed or did not start";
        }
        // The client library finds the daemon through the environment, as the extension does.
        for (const std::string& entry : daemon->environment()) {
            const auto equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        unsetenv("PIPEWIRE_REMOTE");
        host::Result<std::unique_ptr<backends::pipewire::Session>> connected =
            backends::pipewire::Session::connect();
        ASSERT_TRUE(connected) << connected.error().message;
        session = std::move(*connected);
    }

    void TearDown() override {
        node.reset();
        lane.stop();
        session.reset();
    }

    void makeNode() {
        stream = host::cmio::CMIOExtensionStream::create(
            "Travenly Cam Output", host::cmio::Uuid::random(), host::cmio::StreamDirection::source,
            host::cmio::StreamClockType::hostTime, source);
        host::Result<std::unique_ptr<backends::pipewire::OutputNode>> made =
            backends::pipewire::OutputNode::create(*session, stream, lane,
                                                   host::media::YCbCrMatrix::ituR601_4,
                                                   {"travenly-cam-output", "Travenly Cam",
                                                    "Travenly Cam Output", "id", "model", "maker"});
        ASSERT_TRUE(made) << made.error().message;
        node = std::move(*made);
    }

    // Sends the frame about thirty times a second from a thread of its own (the device queue's
    // part) until stopped.
    void sendWhile(const std::atomic<bool>& running, const host::media::SampleBufferRef& frame) {
        std::uint64_t time = 1;
        while (running.load()) {
            node->sendSampleBuffer(frame, 0, time++);
            std::this_thread::sleep_for(33ms);
        }
    }

    // The same with frames drawn into buffers the node lends, as the device draws the card.
    void drawWhile(const std::atomic<bool>& running, std::uint32_t code,
                   const std::uint8_t (&bytes)[4]) {
        std::uint64_t time = 1;
        const auto description = host::media::VideoFormatDescription::create(code, 1280, 720);
        while (running.load()) {
            host::cmio::OutputBufferLoan loan = node->lendOutputBuffer(code, 1280, 720);
            if (loan.status == Status::lent) {
                fillSolid(*loan.buffer, bytes);
                node->sendSampleBuffer(
                    std::make_shared<host::media::SampleBuffer>(loan.buffer, description,
                                                                host::media::SampleTimingInfo{}),
                    0, time++);
            }
            std::this_thread::sleep_for(33ms);
        }
    }

    // Waits for the reader to end, then stops the thread feeding the node; the reader's report,
    // checked for at least 20 frames with `centre` at the picture's centre.
    std::map<std::string, std::string> readerReport(Process& reader, std::atomic<bool>& running,
                                                    std::thread& feeder,
                                                    const std::string& centre) {
        EXPECT_EQ(reader.wait(20s), 0);
        running = false;
        feeder.join();
        std::map<std::string, std::string> report = parseReport(reader.output());
        EXPECT_GE(std::atof(report.at("frames").c_str()), 20);
        EXPECT_EQ(report.at("centre").rfind(centre, 0), 0u) << report.at("centre");
        return report;
    }

    std::unique_ptr<Process> consumer(const std::string& format, const std::string& seconds,
                                      std::vector<std::string> extra = {}) {
        std::vector<std::string> command{
            "timeout", "20", TRAVENLY_TEST_CONSUMER_PATH, "--format", format, "--seconds", seconds};
        command.insert(command.end(), extra.begin(), extra.end());
        return Process::spawn(command, daemon->environment(),
                              daemon->file("consumer-" + format + ".txt"));
    }

    std::unique_ptr<PrivatePipeWire> daemon;
    std::unique_ptr<backends::pipewire::Session> session;
    host::core::CallLane lane{"test.pipewire-calls"};
    std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
    host::cmio::StreamRef stream;
    std::unique_ptr<backends::pipewire::OutputNode> node;
};

TEST_F(OutputNodeOnPipeWire, AConsumerSetsTheFormatThenStartsAndStopsAndReadsTheFrameExactly) {
    makeNode();
    EXPECT_NE(node->serial(), 0u);
    struct Case {
        const char* format;
        std::uint32_t code;
        const char* index;
        std::uint8_t bytes[4];
        const char* centre;
        const char* chroma;
    };
    const Case cases[] = {
        {"NV12", host::media::pixelformat::yuv420v, "index 1", {81, 90, 240, 0}, "81 ", "90 240"},
        {"BGRA",
         host::media::pixelformat::bgra,
         "index 0",
         {10, 20, 200, 255},
         "10 20 200 255",
         nullptr},
    };
    std::size_t callsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::atomic<bool> running{true};
        const auto frame = solidFrame(c.code, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]);
        std::thread sender([&] { sendWhile(running, frame); });
        auto reader = consumer(c.format, "1.5");
        ASSERT_TRUE(reader);
        const auto report = readerReport(*reader, running, sender, c.centre);
        if (c.chroma != nullptr) {
            EXPECT_EQ(report.at("chroma"), c.chroma);
        }
        ASSERT_TRUE(waitUntil([&] { return source->calls().size() >= callsBefore + 3; }, 5s));
        const auto calls = source->calls();
        // The format is set before the start its consumer brings.
        EXPECT_EQ(
            std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
            (std::vector<std::string>{c.index, "start", "stop"}));
        callsBefore = calls.size();
    }
    EXPECT_EQ(node->counts().consumers, 0u);
    EXPECT_EQ(stream->streamingClients().size(), 0u);
}

// The client list is the record of who consumes: a consumer whose start failed was never listed,
// and its leaving stops nothing (the device would count a consumer fewer than there are).
TEST_F(OutputNodeOnPipeWire, AConsumerWhoseStartFailedStopsNothingWhenItLeaves) {
    makeNode();
    source->refuseStart = true;
    auto reader = consumer("BGRA", "1");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->wait(10s), 0);
    ASSERT_TRUE(waitUntil([&] { return node->counts().consumers == 0; }, 5s));
    lane.flush();
    EXPECT_EQ(source->calls(), (std::vector<std::string>{"index 0", "start"}));
    EXPECT_TRUE(stream->streamingClients().empty());
}

TEST_F(OutputNodeOnPipeWire, AFrameOfAnotherFormatIsDroppedAndCounted) {
    makeNode();
    std::atomic<bool> running{true};
    const auto nv12 = solidFrame(host::media::pixelformat::yuv420v, 81, 90, 240, 0);
    std::thread sender([&] { sendWhile(running, nv12); });
    auto reader = consumer("NV12", "2");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(waitUntil([&] { return node->counts().sent >= 5; }, 10s));
    EXPECT_EQ(stream->streamingClients().size(), 1u);
    // The device queue's calls come one at a time: the sender pauses while this thread sends.
    running = false;
    sender.join();
    const auto before = node->counts();
    // The device sends BGRA while the consumer negotiated NV12: never copied into its buffer.
    const auto bgra = solidFrame(host::media::pixelformat::bgra, 1, 2, 3, 4);
    for (int i = 0; i < 10; ++i) {
        node->sendSampleBuffer(bgra, 0, 1);
    }
    node->sendSampleBuffer(nullptr, 0, 1);
    const auto after = node->counts();
    EXPECT_EQ(after.droppedMismatch, before.droppedMismatch + 11);
    running = true;
    std::thread again([&] { sendWhile(running, nv12); });
    EXPECT_EQ(reader->wait(20s), 0) << reader->output();
    running = false;
    again.join();
    EXPECT_EQ(parseReport(reader->output()).at("chroma"), "90 240");
}

TEST_F(OutputNodeOnPipeWire, FramesDrawnInLentBuffersReachTheConsumerExactlyWithNoCopy) {
    makeNode();
    struct Case {
        const char* format;
        std::uint32_t code;
        std::uint8_t bytes[4];
        const char* centre;
        const char* chroma;
    };
    const Case cases[] = {
        {"NV12", host::media::pixelformat::yuv420v, {81, 90, 240, 0}, "81 ", "90 240"},
        {"BGRA", host::media::pixelformat::bgra, {10, 20, 200, 255}, "10 20 200 255", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const auto before = node->counts();
        std::atomic<bool> running{true};
        std::thread drawer([&] { drawWhile(running, c.code, c.bytes); });
        auto reader = consumer(c.format, "1.5");
        ASSERT_TRUE(reader);
        // The one consumer gives buffers back in time: frames go round two of them (a third
        // when a cycle comes late); the others' memory is never touched, and none is locked in
        // memory.
        EXPECT_TRUE(
            waitUntil([&] { return node->counts().sentLent >= before.sentLent + 15; }, 10s));
        const auto reading = node->counts();
        EXPECT_GT(reading.buffers, 4u);
        EXPECT_LE(reading.buffersFilled, 3u) << reading.buffers;
        EXPECT_EQ(lockedKilobytes(), 0) << "frame buffers are locked in memory";
        const auto report = readerReport(*reader, running, drawer, c.centre);
        if (c.chroma != nullptr) {
            EXPECT_EQ(report.at("chroma"), c.chroma);
        }
        const auto after = node->counts();
        EXPECT_GE(after.sentLent - before.sentLent, 20u);
        EXPECT_EQ(after.sentLent - before.sentLent, after.sent - before.sent);
        EXPECT_EQ(after.droppedMismatch, before.droppedMismatch);
    }
}

TEST_F(OutputNodeOnPipeWire, LoansOfAnotherFormatOrWhileOneIsOutAreRefusedAndUnsentOnesComeBack) {
    makeNode();
    // Nobody reads yet: nothing is lent, nothing counted.
    EXPECT_EQ(node->lendOutputBuffer(host::media::pixelformat::yuv420v, 1280, 720).status,
              Status::dropped);
    EXPECT_EQ(node->counts().droppedMismatch + node->counts().droppedNoBuffer, 0u);

    std::atomic<bool> running{true};
    const std::uint8_t grey[4] = {81, 90, 240, 0};
    std::thread drawer([&] { drawWhile(running, host::media::pixelformat::yuv420v, grey); });
    auto reader = consumer("NV12", "2");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(waitUntil([&] { return node->counts().sentLent >= 5; }, 10s));
    running = false;
    drawer.join();

    const auto before = node->counts();
    EXPECT_EQ(node->lendOutputBuffer(host::media::pixelformat::bgra, 1280, 720).status,
              Status::dropped);
    EXPECT_EQ(node->lendOutputBuffer(host::media::pixelformat::yuv420v, 640, 360).status,
              Status::dropped);
    EXPECT_EQ(node->counts().droppedMismatch, before.droppedMismatch + 2);

    {
        host::cmio::OutputBufferLoan first =
            node->lendOutputBuffer(host::media::pixelformat::yuv420v, 1280, 720);
        ASSERT_EQ(first.status, Status::lent);
        ASSERT_EQ(first.buffer->planeCount(), 2u);
        EXPECT_EQ(first.buffer->plane(0).bytesPerRow, 1280u);
        EXPECT_EQ(first.buffer->plane(1).data, first.buffer->plane(0).data + 1280 * 720);
        EXPECT_EQ(node->lendOutputBuffer(host::media::pixelformat::yuv420v, 1280, 720).status,
                  Status::dropped);
        EXPECT_EQ(node->counts().droppedNoBuffer, before.droppedNoBuffer + 1);
    }
    // Loans let go unsent, many more than the node has buffers: each comes back for the next.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(node->lendOutputBuffer(host::media::pixelformat::yuv420v, 1280, 720).status,
                  Status::lent)
            << i;
    }
    running = true;
    const std::uint8_t other[4] = {40, 100, 160, 0};
    const std::uint64_t sentBefore = node->counts().sentLent;
    std::thread again([&] { drawWhile(running, host::media::pixelformat::yuv420v, other); });
    EXPECT_TRUE(waitUntil([&] { return node->counts().sentLent >= sentBefore + 10; }, 10s));
    EXPECT_EQ(reader->wait(20s), 0) << reader->output();
    running = false;
    again.join();
    EXPECT_EQ(parseReport(reader->output()).at("chroma"), "100 160");
}

TEST_F(OutputNodeOnPipeWire, AppFramesCopiedIntoItsBuffersGoOutAsTheyAreAndOutliveTheirBuffers) {
    makeNode();
    const std::uint8_t blue[4] = {200, 20, 10, 255};
    const auto description =
        host::media::VideoFormatDescription::create(host::media::pixelformat::bgra, 1280, 720);
    const auto appFrame = [&](const std::uint8_t(&bytes)[4]) -> host::media::SampleBufferRef {
        host::media::PixelBufferRef image =
            node->lendForAppFrame(host::media::pixelformat::bgra, 1280, 720);
        if (!image) {
            return nullptr;
        }
        fillSolid(*image, bytes);
        return std::make_shared<host::media::SampleBuffer>(image, description,
                                                           host::media::SampleTimingInfo{});
    };
    // Nobody reads: nothing is lent.
    EXPECT_EQ(appFrame(blue), nullptr);

    // The input's part on one thread, the device queue's (sending, which takes back the
    // buffers consumers return) on another.
    std::atomic<bool> running{true};
    std::thread sender([&] {
        std::uint64_t time = 1;
        while (running.load()) {
            if (host::media::SampleBufferRef sample = appFrame(blue)) {
                node->sendSampleBuffer(sample, 0, time++);
            } else {
                node->sendSampleBuffer(solidFrame(host::media::pixelformat::bgra, 200, 20, 10, 255),
                                       0, time++);
            }
            std::this_thread::sleep_for(33ms);
        }
    });
    const auto before = node->counts();
    auto reader = consumer("BGRA", "1.5");
    ASSERT_TRUE(reader);
    readerReport(*reader, running, sender, "200 20 10 255");
    // Once the first frame had given its buffer back, every frame went out as it was copied.
    const auto after = node->counts();
    EXPECT_GE(after.sentLent - before.sentLent, 15u);
    EXPECT_EQ(after.droppedMismatch, before.droppedMismatch);

    // A frame copied in while a consumer reads and sent only after that consumer has gone and
    // the node's buffers were renewed: its memory is still its own, and it is copied into one
    // of the new buffers rather than queued as one of the old.
    auto second = consumer("BGRA", "1");
    ASSERT_TRUE(second);
    host::media::SampleBufferRef held;
    ASSERT_TRUE(waitUntil(
        [&] {
            node->sendSampleBuffer(solidFrame(host::media::pixelformat::bgra, 1, 2, 3, 255), 0, 1);
            held = appFrame(blue);
            return held != nullptr;
        },
        10s));
    EXPECT_EQ(second->wait(20s), 0) << second->output();
    ASSERT_TRUE(waitUntil([&] { return node->counts().buffers == 0; }, 10s));
    fillSolid(*held->imageBuffer(), blue);
    auto third = consumer("BGRA", "1");
    ASSERT_TRUE(third);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = node->counts();
            return now.consumers == 1 && now.buffers > 0;
        },
        10s));
    const auto renewed = node->counts();
    node->sendSampleBuffer(held, 0, 2);
    const auto last = node->counts();
    EXPECT_EQ(last.sentLent, renewed.sentLent);
    EXPECT_EQ(last.sent + last.droppedNoBuffer, renewed.sent + renewed.droppedNoBuffer + 1);
    EXPECT_EQ(third->wait(20s), 0) << third->output();
}

TEST_F(OutputNodeOnPipeWire, ABufferFilledWhileTheRingWasOutLetsItsMemoryGoOnceFramesFitAgain) {
    makeNode();
    auto reader = consumer("NV12", "6");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(waitUntil([&] { return node->counts().consumers == 1; }, 10s));
    const std::uint8_t grey[4] = {81, 90, 240, 0};
    const auto description =
        host::media::VideoFormatDescription::create(host::media::pixelformat::yuv420v, 1280, 720);
    const auto sendFrames = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            host::cmio::OutputBufferLoan loan =
                node->lendOutputBuffer(host::media::pixelformat::yuv420v, 1280, 720);
            if (loan.status == Status::lent) {
                fillSolid(*loan.buffer, grey);
                node->sendSampleBuffer(
                    std::make_shared<host::media::SampleBuffer>(loan.buffer, description,
                                                                host::media::SampleTimingInfo{}),
                    0, 1);
            }
            std::this_thread::sleep_for(10ms);
        }
    };
    sendFrames(10);
    ASSERT_LE(node->counts().buffersFilled, 2u);
    // Two app frames wait at once, as a burst of the producer's can leave them: the ring is out
    // and they, or the frames, need a third buffer.
    std::vector<host::media::PixelBufferRef> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(node->lendForAppFrame(host::media::pixelformat::yuv420v, 1280, 720));
        ASSERT_TRUE(waiting.back());
        fillSolid(*waiting.back(), grey);
    }
    sendFrames(5);
    ASSERT_GE(node->counts().buffersFilled, 3u);
    const long burst = statusKilobytes("RssShmem:");
    waiting.clear();  // given back unsent
    // Once three seconds' worth of frames in a row fit in the ring again, the third buffer's
    // memory goes (a late consumer can make a frame need it meanwhile, and start them anew).
    for (int frame = 0; frame < 400 && node->counts().buffersFilled != 2; ++frame) {
        sendFrames(1);
    }
    EXPECT_EQ(node->counts().buffersFilled, 2u);
    EXPECT_LT(statusKilobytes("RssShmem:"), burst - 1000) << "the third buffer stays resident";
    EXPECT_EQ(reader->wait(20s), 0) << reader->output();
}

TEST_F(OutputNodeOnPipeWire, WithEveryBufferHeldALoanIsDroppedAndCountedAtOnce) {
    makeNode();
    auto greedy = consumer("NV12", "1.5", {"--hold", "64"});
    ASSERT_TRUE(greedy);
    ASSERT_TRUE(waitUntil([&] { return node->counts().consumers == 1; }, 10s));
    const std::uint8_t grey[4] = {81, 90, 240, 0};
    const auto description =
        host::media::VideoFormatDescription::create(host::media::pixelformat::yuv420v, 1280, 720);
    // Draws and sends as fast as loans come until they stop coming: the consumer keeps each.
    std::uint64_t droppedBefore = node->counts().droppedNoBuffer;
    auto slowest = 0ns;
    bool ranDry = false;
    for (int i = 0; i < 2000 && !ranDry; ++i) {
        const auto start = std::chrono::steady_clock::now();
        host::cmio::OutputBufferLoan loan =
            node->lendOutputBuffer(host::media::pixelformat::yuv420v, 1280, 720);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        if (loan.status == Status::lent) {
            fillSolid(*loan.buffer, grey);
            node->sendSampleBuffer(std::make_shared<host::media::SampleBuffer>(
                                       loan.buffer, description, host::media::SampleTimingInfo{}),
                                   0, 1);
            std::this_thread::sleep_for(2ms);
        } else {
            ranDry = node->counts().droppedNoBuffer > droppedBefore;
        }
    }
    EXPECT_TRUE(ranDry);
    EXPECT_LT(slowest, 100ms);  // never waits for a buffer
    EXPECT_EQ(greedy->wait(20s), 0);
}

TEST_F(OutputNodeOnPipeWire, TheSessionReportsTheDaemonGoingAwayOnce) {
    std::atomic<int> reports{0};
    session->setLostHandler([&](const std::string&) { reports.fetch_add(1); });
    makeNode();
    daemon->kill();
    EXPECT_TRUE(waitUntil([&] { return reports.load() >= 1; }, 1s));
    EXPECT_TRUE(session->lost());
    EXPECT_FALSE(session->roundTrip(100ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reports.load(), 1);
}

}  // namespace
