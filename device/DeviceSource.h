#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/FrameConverter.h"
#include "host/ThreadSafety.h"
#include "host/cmio/Device.h"
#include "host/cmio/Sources.h"
#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/TimerSource.h"
#include "host/media/FormatDescription.h"
#include "host/media/SampleBuffer.h"
#include "host/notify/Notifications.h"
#include "placeholder/Placeholder.h"
#include "streams/Streams.h"

namespace device {

// The fixed identifiers of the device and its two streams.
const host::cmio::Uuid& deviceIdentifier();
const host::cmio::Uuid& outputStreamIdentifier();
const host::cmio::Uuid& inputStreamIdentifier();

// The notification names: the application group followed by a fixed suffix.
const std::string& consumersStartedName();
const std::string& consumersStoppedName();
const std::string& queryStateName();

// The two timers and the freshness of app frames.
inline constexpr double placeholderIntervalSeconds = 1.0 / 30;
inline constexpr std::uint64_t placeholderLeewayNs = 2'000'000;
inline constexpr double consumeIntervalSeconds = 1.0 / 90;
inline constexpr std::uint64_t consumeLeewayNs = 1'000'000;
// App frames are live while the last one is at most this old.
inline constexpr std::uint64_t freshnessWindowNs = 300'000'000;

// What the device builds its converters and its placeholder card with. Tests substitute them
// to reach the failure paths.
struct Components {
    std::function<std::unique_ptr<conversion::FrameConverter>(
        std::uint32_t code, std::int64_t width, std::int64_t height)>
        makeConverter;
    std::function<std::unique_ptr<placeholder::Placeholder>(
        std::int64_t width, std::int64_t height, const std::vector<placeholder::Colour>& palette)>
        makePlaceholder;

    static Components standard();
};

// The source of the one virtual camera, "Travenly Cam". Builds the device, its streams and
// its placeholder card, and owns all run-time state of the camera, which is its own: the host
// sees the camera only through the device and its streams.
//
// Threads: construction runs on the main thread before the host can call in. The host's
// property calls read only constants and may run on any thread. Everything else runs on the
// device queue (`queue`), which is the only place the run-time fields below are touched.
class DeviceSource final : public host::cmio::CMIOExtensionDeviceSource,
                           public streams::ConsumerEvents,
                           public std::enable_shared_from_this<DeviceSource> {
  public:
    // Builds the whole device; stops the process when the host refuses a stream or a format
    // description cannot be made.
    static std::shared_ptr<DeviceSource> create(const std::string& localizedName,
                                                Components components = Components::standard());
    DeviceSource() = delete;
    DeviceSource(const DeviceSource&) = delete;
    DeviceSource& operator=(const DeviceSource&) = delete;
    ~DeviceSource() override;

    // The device to publish; fixed by create. Any thread.
    const host::cmio::DeviceRef& hostDevice() const { return device; }

    // The host's device-level calls; constants only, any thread.
    host::cmio::CMIOExtensionDeviceProperties devicePropertiesForProperties(
        const host::cmio::PropertySet& properties, host::cmio::Error* error) override;
    bool setDeviceProperties(const host::cmio::CMIOExtensionDeviceProperties& properties,
                             host::cmio::Error* error) override;
    host::cmio::PropertySet availableProperties() override;

    // Use create().
    struct Key {};
    DeviceSource(Key, Components components);

  private:
    // The benchmark times the per-frame steps alone, on the device queue; nothing else reaches
    // inside.
    friend struct BenchAccess;

    // Consumer tracking. Run on the device queue.
    void consumerStarted() override;
    void consumerStopped() override;
    void postConsumerState();

    // The placeholder timer. Run on the device queue.
    void startPlaceholderTimer();
    void placeholderTick();
    // Whether the card is due now: no fresh app frame (its time starts with the first such tick).
    bool placeholderDue(std::uint64_t now) REQUIRES(onDeviceQueue);
    // The card as a sample in the output's format, drawn in a buffer the host lends where it
    // lends one; none when the host drops the frame or it cannot be drawn.
    host::media::SampleBufferRef placeholderSample(placeholder::Message message, double seconds)
        REQUIRES(onDeviceQueue);

    // The companion app's client and the pulling of its frames. Run on the device queue.
    void updateSinkClient();
    void startConsumeTimer();
    void consumeTick();
    void acceptConsumedBuffer(const host::media::SampleBufferRef& sampleBuffer,
                              std::uint64_t sequenceNumber, std::uint64_t generation,
                              std::uint64_t epoch);

    // Relays one app frame. Runs on the device queue.
    void forwardAppFrame(const host::media::SampleBufferRef& sampleBuffer,
                         std::uint64_t sequenceNumber);

    // The app frame as the consumers get it in the active output format: the app's own sample
    // when it is exactly what the output stream advertises, else converted (into a buffer the
    // host lends when it lends one); none when it cannot be made (or is too large to try), or
    // when the host had no buffer for it, which sets `droppedByHost`. Runs on the device queue.
    host::media::SampleBufferRef appSampleForConsumers(
        const host::media::SampleBufferRef& sampleBuffer, bool* droppedByHost);

    // The image in the active output format, ready to send: converted into a buffer the host
    // lends, or, from a host that lends none, wrapped as it is (BGRA that is what the stream
    // advertises) or converted into one of the device's own. None when it cannot be made, or
    // when the host had no buffer for it, which sets `droppedByHost`. Runs on the device queue.
    host::media::SampleBufferRef makeOutputSample(const host::media::PixelBufferRef& image,
                                                  const host::media::SampleTimingInfo& timing,
                                                  bool* droppedByHost);

    // The converter to the format, made on first use; none, logged, when it cannot be made.
    // Runs on the device queue.
    conversion::FrameConverter* converterTo(std::uint32_t code);
    // Logs once that frames of the format cannot be made. Runs on the device queue.
    void noteDroppedFrame(std::uint32_t code);

    // Whether an image is what the output format of pixel-format code advertises: that format
    // at the device's size, with planes that hold every row. Any thread.
    static bool isOutputImage(const host::media::PixelBuffer& image, std::uint32_t code);

    void assemble(const std::string& localizedName);
    // Its steps: the format descriptions of both streams, then the streams, added to the device.
    void makeDescriptions();
    void makeStreams(std::function<void()> sinkClientsChanged);
    // Checks in debug builds that the caller runs on the device queue.
    void assertOnQueue() const ASSERT_CAPABILITY(onDeviceQueue);
    // Held on the device queue: what only it touches is GUARDED_BY it.
    const host::ThreadRole onDeviceQueue;
    // A strict repeating timer whose handler runs `tick` on the device queue, holding this
    // device source weakly; resumed, with its first tick due at once. Runs on the device queue.
    host::dispatch::TimerSourceRef startRepeatingTimer(double intervalSeconds,
                                                       std::uint64_t leewayNs,
                                                       void (DeviceSource::*tick)());

    // Fixed after construction.
    const Components components_;

    // Fixed once the device is assembled.
    host::cmio::DeviceRef device;
    std::shared_ptr<streams::StreamSource> streamSource;
    std::shared_ptr<streams::StreamSink> streamSink;
    const host::dispatch::SerialQueueRef queue;
    host::media::FormatDescriptionRef videoDescription;
    std::vector<host::media::FormatDescriptionRef> sourceDescriptions;
    std::unique_ptr<placeholder::Placeholder> placeholder;
    // Written once during assembly (from the registration), read at teardown.
    host::notify::Token queryToken = -1;

    // Run-time state: read and written only on the device queue.
    std::map<std::uint32_t, std::unique_ptr<conversion::FrameConverter>> converters
        GUARDED_BY(onDeviceQueue);
    bool loggedDroppedFrame GUARDED_BY(onDeviceQueue) = false;
    std::optional<std::uint64_t> placeholderStartNs GUARDED_BY(onDeviceQueue);
    std::int64_t consumerCount GUARDED_BY(onDeviceQueue) = 0;
    host::cmio::ClientRef sinkClient GUARDED_BY(onDeviceQueue);
    host::dispatch::TimerSourceRef placeholderTimer GUARDED_BY(onDeviceQueue);
    host::dispatch::TimerSourceRef consumeTimer GUARDED_BY(onDeviceQueue);
    std::uint64_t lastSinkFrameNs GUARDED_BY(onDeviceQueue) = 0;
    bool forwardingSinkFrames GUARDED_BY(onDeviceQueue) = false;
    // The size of the too-large app frames last refused, until a frame of a size that can be
    // tried comes; the refusal is logged once per change.
    std::optional<std::pair<std::int64_t, std::int64_t>> refusedSourceSize
        GUARDED_BY(onDeviceQueue);
    std::uint64_t sinkGeneration GUARDED_BY(onDeviceQueue) = 0;
};

}  // namespace device
