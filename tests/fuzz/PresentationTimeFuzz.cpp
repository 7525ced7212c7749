// An app frame's presentation time, any value, timescale, flags and epoch, through the whole
// road of a frame: the in-process host hands it to the camera, which forwards it to a consumer
// in BGRA or 420v. The host time the consumer gets is the presentation time on the host clock
// when that is a number of nanoseconds, 0 for a negative one and the receive time otherwise.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "backends/inprocess/InProcessHost.h"
#include "device/DeviceSource.h"
#include "host/dispatch/VirtualTime.h"
#include "host/log/Logger.h"
#include "host/notify/Notifications.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using testsupport::FuzzInput;
__extension__ typedef unsigned __int128 Wide;

const std::uint64_t kConsumeNs =
    host::dispatch::nanosecondsFromSeconds(device::consumeIntervalSeconds);
// The app's frames carry this duration and the card never does: it tells them apart.
constexpr host::media::Time kAppDuration = host::media::Time::make(7, 211);

// Lets every log line go: hundreds of thousands of inputs would otherwise pile them up.
class DiscardingSink final : public host::log::Sink {
  public:
    void write(const host::log::Record&) override {}
};

// The camera on the in-process host in virtual time, with one consumer and the app joined.
// Members are torn down in reverse; the destructor lets the camera go first.
struct World {
    std::shared_ptr<host::dispatch::VirtualTime> time = host::dispatch::VirtualTime::install();
    std::shared_ptr<DiscardingSink> log = [] {
        auto sink = std::make_shared<DiscardingSink>();
        host::log::installSink(sink);
        return sink;
    }();
    std::shared_ptr<backends::inprocess::InProcessHost> host =
        backends::inprocess::InProcessHost::create({.hostThreads = 2, .keepHistory = false});
    backends::inprocess::InProcessHost::Installation installation = host->install();
    std::shared_ptr<device::DeviceSource> camera = device::DeviceSource::create("Travenly Cam");
    std::shared_ptr<backends::inprocess::Consumer> consumer = host->addConsumer();
    host::cmio::ClientRef app = backends::inprocess::makeClient();
    host::media::PixelBufferRef image =
        host::media::PixelBuffer::create(host::media::pixelformat::bgra, 1280, 720);
    host::media::FormatDescriptionRef description =
        host::media::VideoFormatDescription::createForImageBuffer(image.get());

    // Written on the device queue by the consumer's handler, read after settling.
    std::mutex lock;
    std::optional<backends::inprocess::ReceivedSample> appFrame;

    World() {
        consumer->setSampleHandler([this](const backends::inprocess::ReceivedSample& received) {
            if (received.sample->duration() == kAppDuration) {
                std::lock_guard guard(lock);
                appFrame = received;
            }
        });
        consumer->start();
        host->joinInput(app);
        host->settle();
    }
    ~World() {
        camera.reset();
        host->settle();
        host::log::installSink(nullptr);
    }
};

// What the consumer should be given for the presentation time, at receive time `now`.
std::uint64_t expectedHostTime(const host::media::Time& time, std::uint64_t now) {
    if (!time.isValid() || (time.flags & host::media::Time::positiveInfinity) != 0) {
        return now;
    }
    if ((time.flags & (host::media::Time::negativeInfinity | host::media::Time::indefinite)) != 0) {
        return 0;
    }
    if (time.timescale <= 0) {
        return now;
    }
    if (time.value <= 0) {
        return 0;
    }
    const Wide ns = static_cast<Wide>(time.value) * 1'000'000'000u /
                    static_cast<Wide>(static_cast<std::uint32_t>(time.timescale));
    return ns > UINT64_MAX ? now : static_cast<std::uint64_t>(ns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    FuzzInput in(data, size);
    host::media::Time presentation;
    presentation.value = in.read<std::int64_t>();
    presentation.timescale = in.read<std::int32_t>();
    presentation.flags = in.read<std::uint32_t>();
    presentation.epoch = in.read<std::int64_t>();
    const std::int64_t format = in.read<std::uint8_t>() % 2;
    world.consumer->setActiveFormatIndex(format);
    {
        std::lock_guard guard(world.lock);
        world.appFrame.reset();
    }
    world.host->queueFrame(world.app->clientID(),
                           std::make_shared<host::media::SampleBuffer>(
                               world.image, world.description,
                               host::media::SampleTimingInfo{kAppDuration, presentation,
                                                             host::media::Time::invalid()}));
    world.time->advanceBy(kConsumeNs);
    world.host->settle();
    // The frame was received when it was delivered: virtual time stands still on the queue.
    std::lock_guard guard(world.lock);
    if (!world.appFrame || world.appFrame->hostTimeNs !=
                               expectedHostTime(presentation, world.appFrame->receivedAtNs)) {
        std::abort();
    }
    return 0;
}
