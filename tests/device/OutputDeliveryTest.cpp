#include "tests/device/CameraFixture.h"

namespace {

using namespace camera_test;

const host::SampleTimingInfo cardTiming{host::Time::make(1, 30), host::Time::make(12, 1),
                                        host::Time::invalid()};

class OutputDelivery : public CameraTest {
  protected:
    void select(std::int64_t index) {
        host::cmio::CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(index);
        ASSERT_TRUE(host->setStreamProperties(host->outputStream(), p).ok);
    }
    host::SampleBufferRef make(const host::PixelBufferRef& image) {
        return onQueue([&] { return camera->makeOutputSample(image, cardTiming); });
    }
    const conversion::FrameConverter* converterOf420v() {
        const auto it = camera->converters.find(0x34323076);
        return it == camera->converters.end() ? nullptr : it->second.get();
    }
    // An image whose plane is too short for its height: no converter can take it.
    static host::PixelBufferRef brokenImage() {
        auto memory = std::make_shared<std::vector<std::uint8_t>>(1280 * 4 * 10);
        return host::PixelBuffer::createWithPlanes(
            host::pixelformat::bgra, 1280, 720,
            {host::PixelBuffer::Plane{memory->data(), 1280 * 4, 1280, 720, memory->size()}},
            memory);
    }
};

TEST_F(OutputDelivery, BgraWrapsTheVeryImageWithDescriptionZeroAndTheGivenTiming) {
    makeCamera();
    const auto image = solidFrame(1, 2, 3);
    const auto sample = make(image);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer(), image);
    EXPECT_EQ(sample->formatDescription(), camera->sourceDescriptions[0]);
    EXPECT_EQ(sample->timing(), cardTiming);
    EXPECT_TRUE(camera->converters.empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(OutputDelivery, Format420vMakesOneConverterAndKeepsItAcrossSwitches) {
    makeCamera();
    select(1);
    const auto first = make(solidFrame(10, 20, 30));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->imageBuffer()->pixelFormat(), host::pixelformat::yuv420v);
    EXPECT_EQ(first->timing(), cardTiming);
    const auto* converter = converterOf420v();
    ASSERT_NE(converter, nullptr);
    ASSERT_TRUE(make(solidFrame(10, 20, 30)));
    select(0);
    EXPECT_EQ(make(solidFrame(1, 1, 1))->imageBuffer()->pixelFormat(), host::pixelformat::bgra);
    select(1);
    ASSERT_TRUE(make(solidFrame(10, 20, 30)));
    EXPECT_EQ(camera->converters.size(), 1u);
    EXPECT_EQ(converterOf420v(), converter);
}

TEST_F(OutputDelivery, AConverterThatCannotBeMadeIsTriedEveryFrameAndTheDropLoggedOnce) {
    int attempts = 0;
    auto components = device::Components::standard();
    components.makeConverter = [&attempts](std::uint32_t code, std::int64_t width,
                                           std::int64_t height) {
        ++attempts;
        EXPECT_EQ(code, 0x34323076u);
        EXPECT_EQ(width, 1280);
        EXPECT_EQ(height, 720);
        return std::unique_ptr<conversion::FrameConverter>{};
    };
    makeCamera(components);
    select(1);
    harness.log().clear();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(make(solidFrame(1, 2, 3)), nullptr);
    }
    EXPECT_EQ(attempts, 3);
    EXPECT_TRUE(camera->converters.empty());
    EXPECT_EQ(harness.log().count("No converter to 420v"), 3u);
    EXPECT_EQ(harness.log().count("Dropping frames: can't make 420v samples"), 1u);
    for (const auto& record : harness.log().records()) {
        EXPECT_EQ(record.level, host::log::Level::error);
    }
}

TEST_F(OutputDelivery, AConversionFailureAfterSuccessesLogsTheDropOnceOnly) {
    makeCamera();
    select(1);
    ASSERT_TRUE(make(solidFrame(1, 2, 3)));
    harness.log().clear();
    EXPECT_EQ(make(brokenImage()), nullptr);
    EXPECT_EQ(make(brokenImage()), nullptr);
    EXPECT_EQ(logged(), std::vector<std::string>{"Dropping frames: can't make 420v samples"});
    EXPECT_TRUE(camera->loggedDroppedFrame);
    EXPECT_TRUE(make(solidFrame(1, 2, 3)));  // the next good frame goes through again
}

}  // namespace
