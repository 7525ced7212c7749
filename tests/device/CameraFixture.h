#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/inprocess/InProcessHost.h"
#include "device/DeviceSource.h"
#include "host/media/HostClock.h"
#include "host/media/PixelBufferPool.h"
#include "tests/support/Harness.h"

namespace testsupport {

// The two timers' intervals as the device's timers take them.
inline const std::uint64_t tickNs =
    host::dispatch::nanosecondsFromSeconds(device::placeholderIntervalSeconds);
inline const std::uint64_t consumeNs =
    host::dispatch::nanosecondsFromSeconds(device::consumeIntervalSeconds);

// A solid BGRA frame of the given size.
inline host::media::PixelBufferRef solidFrame(std::uint8_t b, std::uint8_t g, std::uint8_t r,
                                              std::int64_t width = 1280,
                                              std::int64_t height = 720) {
    auto buffer = host::media::PixelBuffer::create(host::media::pixelformat::bgra, width, height);
    const auto& plane = buffer->plane(0);
    for (std::size_t y = 0; y < plane.height; ++y) {
        std::uint8_t* row = plane.data + y * plane.bytesPerRow;
        for (std::size_t x = 0; x < plane.width; ++x) {
            row[4 * x + 0] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// An app frame as the companion app sends it: BGRA with a presentation time and a duration.
inline host::media::SampleBufferRef appSample(
    host::media::Time presentation,
    host::media::PixelBufferRef image = solidFrame(0xA0, 0x60, 0x20)) {
    auto description = host::media::VideoFormatDescription::createForImageBuffer(image.get());
    return host::media::SampleBuffer::createForImageBuffer(
        std::move(image), true, std::move(description),
        host::media::SampleTimingInfo{host::media::Time::make(1, 30), presentation,
                                      host::media::Time::invalid()});
}

// The camera's device source on the in-process host, in virtual time. The test sees the camera
// as the host does: what consumers receive, the scheduled-output reports, the consume requests,
// the notifications and the log. Members are torn down in reverse: the camera, then the host,
// then virtual time.
class CameraTest : public ::testing::Test {
  protected:
    CameraTest() = default;
    explicit CameraTest(backends::inprocess::InProcessHost::Options options)
        : host(backends::inprocess::InProcessHost::create(options)) {}

    testsupport::Harness harness;
    std::shared_ptr<backends::inprocess::InProcessHost> host =
        backends::inprocess::InProcessHost::create();
    backends::inprocess::InProcessHost::Installation installation = host->install();
    std::shared_ptr<device::DeviceSource> camera;

    void makeCamera(device::Components components = device::Components::standard()) {
        camera = device::DeviceSource::create("Travenly Cam", std::move(components));
        settle();
    }

    // Lets host threads finish and drains the device queue.
    void settle() { host->settle(); }
    void advance(std::uint64_t ns) {
        harness.advance(ns);
        settle();
    }

    // The companion app joins the input stream; the camera adopts it and asks for a frame.
    // Its requests are held until the test answers them (answerWith).
    host::cmio::ClientRef joinApp() {
        host->setConsumeAnswer(backends::inprocess::ConsumeAnswer::hold);
        auto app = backends::inprocess::makeClient(std::nullopt, "Travenly Cam");
        host->joinInput(app);
        settle();
        return app;
    }
    // The app answers the camera's oldest open request with the frame; the camera takes it
    // before this returns. The app must have joined.
    void answerWith(const host::media::SampleBufferRef& sample, std::uint64_t sequenceNumber) {
        auto pending = host->pendingRequests();
        if (pending.empty()) {
            advance(consumeNs);  // the next consume tick asks again
            pending = host->pendingRequests();
        }
        ASSERT_FALSE(pending.empty());
        host->completeRequest(pending.front().id, sample, sequenceNumber);
        settle();
    }
    void selectFormat(std::int64_t index) {
        host::cmio::CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(index);
        ASSERT_TRUE(host->setStreamProperties(host->outputStream(), p).ok);
    }
    // The output stream's format descriptions, in format-index order.
    host::media::FormatDescriptionRef outputDescription(std::size_t index) {
        return host->formats(host->outputStream()).at(index)->formatDescription;
    }

    std::vector<std::string> posted() { return harness.notifications().posted(); }
    std::vector<std::string> logged() { return harness.log().messages(); }

    std::shared_ptr<backends::inprocess::Consumer> startedConsumer() {
        auto consumer = host->addConsumer();
        EXPECT_TRUE(consumer->start().ok);
        settle();
        return consumer;
    }

    void TearDown() override {
        if (camera) {
            settle();
        }
    }
};

}  // namespace testsupport
