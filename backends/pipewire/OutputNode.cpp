#include "backends/pipewire/OutputNode.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/node/io.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "backends/pipewire/BufferRing.h"
#include "backends/pipewire/Properties.h"
#include "host/ThreadSafety.h"
#include "host/log/ExtensionLogger.h"
#include "host/media/HostClock.h"
#include "host/media/ReaderCopy.h"
#include "host/media/SharedMemory.h"

namespace backends::pipewire {

namespace {

constexpr std::uint64_t kOutOfBuffersLogNs = 1'000'000'000;
// Buffers of the node: PipeWire shares them between every consumer of the output, so a consumer
// that holds many stalls the others; offer as many as PipeWire allows a consumer to take.
constexpr std::uint32_t kWantedBuffers = 16;
constexpr std::uint32_t kMinBuffers = 2;
constexpr std::uint32_t kMaxBuffers = 64;
// Frames go round this many of the buffers while consumers give them back in time, so the others'
// memory is never touched and costs nothing. With one consumer, a buffer it gave back is read by
// nobody: two will do, the ring growing past them while a buffer that came back has not settled
// (BufferRing.h). With more, a buffer is written again only after four frames: PipeWire
// gives a buffer back when one consumer is done with it, and a slower one may still read it.
constexpr std::size_t kRingBuffersOneConsumer = 2;
constexpr std::size_t kRingBuffers = 4;
// PipeWire's V4L2 wrapper (client.api "v4l2") hands a buffer back when its application dequeues
// it, and drops a frame that comes in a buffer the application has not queued again yet: ffmpeg
// got 22 frames a second. While such a consumer reads, a buffer waits this many frames (the
// fewest that gave ffmpeg all 30; six gave 29).
constexpr std::uint64_t kSettleFrames = 1;
constexpr std::uint64_t kSettleFramesV4l2 = 8;
// A buffer filled beyond the ring, while all of the ring's were out, lets its memory go after
// this many frames in a row fit in the ring (three seconds at 30 frames a second).
constexpr std::uint32_t kQuietFillsBeforeTrim = 90;

const log::Logger& logger() {
    return log::extensionLogger();
}

// The stream's client list is the one record of who consumes: a consumer starts the stream when
// it joins the list and stops it when it leaves, once each, so the device's count follows it.
bool listed(const cmio::StreamRef& stream, const cmio::ClientRef& client) {
    const std::vector<cmio::ClientRef> clients = stream->streamingClients();
    return std::any_of(clients.begin(), clients.end(), [&](const cmio::ClientRef& c) {
        return c->clientID() == client->clientID();
    });
}

// A stable client identity for one consumer's link.
cmio::Uuid consumerClientID(std::uint64_t serial) {
    cmio::Uuid id;
    // "travenly" then the serial; version 8 (vendor-defined) and the RFC variant.
    const char prefix[] = "travenly";
    std::memcpy(id.bytes.data(), prefix, 8);
    for (int i = 0; i < 8; ++i) {
        id.bytes[8 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(serial >> (8 * (7 - i)));
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x80);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

// Copies rows of `bytesPerRow` bytes from the plane into dest with the given stride.
bool copyPlane(const media::PixelBuffer::Plane& plane, std::size_t rowBytes, std::size_t rows,
               std::uint8_t* dest, std::size_t destStride) {
    if (plane.data == nullptr || plane.bytesPerRow < rowBytes || plane.height < rows ||
        plane.byteSize < plane.bytesPerRow * (rows - 1) + rowBytes) {
        return false;
    }
    media::copyRowsForReader(dest, destStride, plane.data, plane.bytesPerRow, rowBytes, rows);
    return true;
}

// Whether a picture of that format and size is what the entry carries.
bool fits(const FormatEntry& entry, std::uint32_t pixelFormat, std::int64_t width,
          std::int64_t height) {
    return pixelFormat == entry.pixelFormat && width == static_cast<std::int64_t>(entry.width) &&
           height == static_cast<std::int64_t>(entry.height);
}

// The image's planes into the buffer's one data block, planes back to back.
bool copyImage(const media::PixelBuffer& image, const FormatEntry& entry,
               const media::SharedMemory& memory) {
    if (memory.size() < entry.frameBytes) {
        return false;
    }
    std::uint8_t* dest = memory.data();
    if (entry.pixelFormat == media::pixelformat::bgra) {
        if (image.planeCount() != 1 ||
            !copyPlane(image.plane(0), entry.width * 4u, entry.height, dest, entry.stride)) {
            return false;
        }
    } else {
        const std::size_t lumaBytes = std::size_t{entry.stride} * entry.height;
        if (image.planeCount() != 2 ||
            !copyPlane(image.plane(0), entry.width, entry.height, dest, entry.stride) ||
            !copyPlane(image.plane(1), entry.width, (entry.height + 1) / 2, dest + lumaBytes,
                       entry.stride)) {
            return false;
        }
    }
    return true;
}

// The buffer's chunk and header for a frame of the entry, filled or not: where its bytes are,
// and its time, sequence number and flags.
void describeFrame(spa_buffer* spa, const FormatEntry& entry, bool filled,
                   std::uint32_t discontinuity, std::uint64_t hostTimeNs, std::uint64_t sequence) {
    if (spa->n_datas >= 1 && spa->datas[0].chunk != nullptr) {
        spa_chunk* chunk = spa->datas[0].chunk;
        chunk->offset = 0;
        chunk->size = filled ? entry.frameBytes : 0;
        chunk->stride = static_cast<std::int32_t>(entry.stride);
        chunk->flags = filled ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
    }
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = (discontinuity != 0 ? SPA_META_HEADER_FLAG_DISCONT : 0u) |
                        (filled ? 0u : SPA_META_HEADER_FLAG_CORRUPTED);
        header->offset = 0;
        header->pts = static_cast<std::int64_t>(hostTimeNs);
        header->dts_offset = 0;
        header->seq = sequence;
    }
}

}  // namespace

struct OutputNode::Link {
    OutputNode* owner = nullptr;
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    std::unique_ptr<LinkWatch> watch;
    bool active = false;
    bool renewing = false;            // counted active while the node renews its buffers
    bool foreign = false;             // not from this node: never counted
    bool linked = false;              // PipeWire reports the link active
    std::uint64_t activeSinceNs = 0;  // host time it last started counting
    bool unlinking = false;           // removed for holding every buffer
    cmio::ClientRef client;
    // A consumer that comes while another reads gets the format the node sends now, whatever it
    // offered: its input port is asked what it takes, and the link counts only once that is
    // known to include the format. None while asking.
    std::optional<bool> takesFormat;
    bool someOfferTakes = false;  // an EnumFormat of the port's so far takes the entry
    int askedEntry = -1;
    BoundObject port;
    spa_hook portProxyListener{};  // for the end of its answer, while port is bound
    // The consumer's node, bound for its properties: whether it is the V4L2 wrapper.
    BoundObject consumerNode;
    bool v4l2 = false;

    ~Link() {
        if (port) {
            spa_hook_remove(&portProxyListener);
        }
    }
};

struct OutputNode::Listeners {
    spa_hook stream{};
    ~Listeners() { spa_hook_remove(&stream); }
};

OutputNode::OutputNode(Key, Session& session, cmio::StreamRef stream, core::CallLane& lane,
                       std::vector<FormatEntry> entries)
    : session_(session),
      stream_(std::move(stream)),
      lane_(lane),
      entries_(std::move(entries)),
      filling_(std::make_shared<Filling>(kMaxBuffers, kQuietFillsBeforeTrim)) {}

const pw_stream_events& OutputNode::streamEvents() {
    static const pw_stream_events table = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                                  const char* message) {
            static_cast<OutputNode*>(data)->onStateChanged(old, state, message);
        };
        events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<OutputNode*>(data)->onParamChanged(id, param);
        };
        events.add_buffer = [](void* data, pw_buffer* buffer) {
            static_cast<OutputNode*>(data)->onAddBuffer(buffer);
        };
        events.remove_buffer = [](void* data, pw_buffer* buffer) {
            static_cast<OutputNode*>(data)->onRemoveBuffer(buffer);
        };
        events.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t size) {
            static_cast<OutputNode*>(data)->onIoChanged(id, area, size);
        };
        return events;
    }();
    return table;
}

host::Result<std::unique_ptr<OutputNode>> OutputNode::create(Session& session,
                                                             cmio::StreamRef stream,
                                                             core::CallLane& lane,
                                                             media::YCbCrMatrix ycbcrMatrix,
                                                             const NodeIdentity& identity) {
    std::vector<FormatEntry> entries = formatEntries(core::formats(stream), ycbcrMatrix);
    if (entries.empty()) {
        return host::failure("The output stream offers no format PipeWire can carry");
    }
    auto node = std::make_unique<OutputNode>(Key{}, session, stream, lane, std::move(entries));

    Session::LoopLock guard(session);
    node->session_.assertLoopContext("OutputNode::create");
    if (const host::Result<void> published = node->publish(identity); !published) {
        return published.error();
    }
    return node;
}

host::Result<void> OutputNode::publish(const NodeIdentity& identity) {
    listeners_ = std::make_unique<Listeners>();
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, identity.nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, identity.description.c_str(), PW_KEY_MEDIA_NAME,
        identity.mediaName.c_str(), PW_KEY_DEVICE_SERIAL, identity.deviceID.c_str(),
        PW_KEY_DEVICE_PRODUCT_NAME, identity.model.c_str(), PW_KEY_DEVICE_VENDOR_NAME,
        identity.manufacturer.c_str(), nullptr);
    pwStream_ = pw_stream_new(session_.core(), identity.mediaName.c_str(), props);
    if (pwStream_ == nullptr) {
        return host::failure(std::string("Could not make the output node: ") +
                             std::strerror(errno));
    }
    pw_stream_add_listener(pwStream_, &listeners_->stream, &streamEvents(), this);

    std::vector<std::uint8_t> storage(4096);
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage.data(), static_cast<std::uint32_t>(storage.size()));
    std::vector<const spa_pod*> params;
    for (const FormatEntry& entry : entries_) {
        if (const spa_pod* pod = buildEnumFormat(&builder, entry)) {
            params.push_back(pod);
        }
    }
    // The node has no process callback: with RT_PROCESS the stream's end-of-cycle call stays
    // on the data thread instead of waking the loop thread once a frame.
    const int res = pw_stream_connect(
        pwStream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params.data(), static_cast<std::uint32_t>(params.size()));
    if (res < 0) {
        return host::failure(std::string("Could not publish the output node: ") +
                             spa_strerror(res));
    }
    registry_ = Registry::open(
        session_, {[this](std::uint32_t id, const char* type, const spa_dict* globalProps) {
                       onGlobal(id, type, globalProps);
                   },
                   [this](std::uint32_t id) { onGlobalRemove(id); }});
    if (!registry_) {
        return host::failure("Could not watch PipeWire's links");
    }
    return waitUntilRegistered();
}

host::Result<void> OutputNode::waitUntilRegistered() {
    // Registered once PipeWire has given the node its id.
    timespec deadline{};
    pw_thread_loop_get_time(session_.loop(), &deadline, 2'000'000'000);
    while (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING) {
        if (state_ == PW_STREAM_STATE_ERROR) {
            return host::failure("The output node failed: " + stateError_);
        }
        if (pw_thread_loop_timed_wait_full(session_.loop(), &deadline) != 0) {
            return host::failure("PipeWire did not register the output node");
        }
    }
    return {};
}

OutputNode::~OutputNode() {
    Session::LoopLock guard(session_);
    links_.clear();
    listeners_.reset();
    ownNode_ = {};
    registry_.reset();
    if (pwStream_ != nullptr) {
        pw_stream_destroy(pwStream_);
    }
}

// Frames

void OutputNode::takeReturnedBuffers() {
    const std::uint64_t refused =
        filling_->takeReturned([stream = pwStream_] { return pw_stream_dequeue_buffer(stream); });
    staleReturns_.fetch_add(refused, std::memory_order_relaxed);
}

OutputNode::Counts OutputNode::counts() const {
    Counts counts;
    counts.sent = sent_.load(std::memory_order_relaxed);
    counts.sentLent = sentLent_.load(std::memory_order_relaxed);
    counts.droppedNoBuffer = droppedNoBuffer_.load(std::memory_order_relaxed);
    counts.droppedMismatch = droppedMismatch_.load(std::memory_order_relaxed);
    counts.consumers = activeLinks_.load(std::memory_order_relaxed);
    counts.buffers = bufferCount_.load(std::memory_order_relaxed);
    counts.staleReturns = staleReturns_.load(std::memory_order_relaxed);
    host::MutexLock guard(filling_->lock);
    counts.buffersFilled = static_cast<std::uint32_t>(filling_->ring.filled().size());
    return counts;
}

namespace {

// Owned by a lent pixel buffer: a loan let go unsent gives its buffer back for the next frame,
// with no PipeWire call (the node may be gone by then). It keeps the buffer's memory mapped.
struct Loan : media::BufferLoan {
    std::shared_ptr<OutputNode::Filling> filling;
    pw_buffer* buffer = nullptr;
    std::uint64_t number = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<media::SharedMemory> memory;

    Loan(std::shared_ptr<OutputNode::Filling> filling, pw_buffer* buffer, std::uint64_t number,
         std::uint64_t generation, std::shared_ptr<media::SharedMemory> memory)
        : filling(std::move(filling)),
          buffer(buffer),
          number(number),
          generation(generation),
          memory(std::move(memory)) {}
    ~Loan() override { filling->release(buffer, number, /*keepAsSpare=*/true, generation); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
};

// Owned by the image of an app frame the input copied into a buffer of the node: the buffer,
// which the image carries through the device and back to sendSampleBuffer.
struct AppFrameLoan : media::BufferLoan {
    std::shared_ptr<OutputNode::Filling> filling;
    std::shared_ptr<media::SharedMemory> memory;
    OutputNode::Filling::AppFrame frame;

    AppFrameLoan(std::shared_ptr<OutputNode::Filling> filling,
                 std::shared_ptr<media::SharedMemory> memory, OutputNode::Filling::AppFrame frame)
        : filling(std::move(filling)), memory(std::move(memory)), frame(frame) {}
    ~AppFrameLoan() override { filling->releaseAppFrame(frame); }
    AppFrameLoan(const AppFrameLoan&) = delete;
    AppFrameLoan& operator=(const AppFrameLoan&) = delete;
};

// The buffer's one data block as the planes of the entry's format, back to back.
std::vector<media::PixelBuffer::Plane> planesOf(std::uint8_t* base, const FormatEntry& entry) {
    const std::size_t stride = entry.stride;
    const std::size_t lumaBytes = stride * entry.height;
    if (entry.pixelFormat == media::pixelformat::bgra) {
        return {media::PixelBuffer::Plane{base, stride, entry.width, entry.height, lumaBytes}};
    }
    const std::size_t chromaRows = (entry.height + 1) / 2;
    return {media::PixelBuffer::Plane{base, stride, entry.width, entry.height, lumaBytes},
            media::PixelBuffer::Plane{base + lumaBytes, stride, (entry.width + 1) / 2, chromaRows,
                                      stride * chromaRows}};
}

}  // namespace

OutputNode::Taken OutputNode::takeBuffer(bool asLoan) {
    Taken taken;
    {
        Session::LoopLock guard(session_);
        host::MutexLock filling(filling_->lock);
        if (filling_->busy != nullptr) {
            droppedNoBuffer_.fetch_add(1, std::memory_order_relaxed);  // a loan is still out
            return {};
        }
        takeReturnedBuffers();
        taken.generation = filling_->generation;
        taken.buffer =
            filling_->next(ringSize(), settleFrames_.load(std::memory_order_relaxed)).buffer;
        if (taken.buffer != nullptr) {
            taken.memory = filling_->memoryOf(taken.buffer);
            taken.loan = asLoan ? ++filling_->loans : 0;
            filling_->busy = taken.buffer;
            filling_->busyLoan = taken.loan;
        }
    }
    if (taken.buffer == nullptr) {
        starved_.store(true, std::memory_order_release);
        noteOutOfBuffers(media::HostClock::nowNs());
        return {};
    }
    starved_.store(false, std::memory_order_release);
    outOfBuffersSinceNs_ = 0;
    return taken;
}

std::size_t OutputNode::ringSize() const {
    return activeLinks_.load(std::memory_order_relaxed) > 1 ? kRingBuffers
                                                            : kRingBuffersOneConsumer;
}

const FormatEntry* OutputNode::readEntry() const {
    const int position = negotiated_.load(std::memory_order_acquire);
    if (position < 0 || activeLinks_.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    return &entries_[static_cast<std::size_t>(position)];
}

cmio::OutputBufferLoan OutputNode::lendOutputBuffer(std::uint32_t pixelFormat, std::int64_t width,
                                                    std::int64_t height) {
    const host::SerialScope onDeviceQueue(deviceQueue_);
    using Status = cmio::OutputBufferLoan::Status;
    const FormatEntry* read = readEntry();
    if (read == nullptr) {
        return {Status::dropped, nullptr};  // nobody reads the node
    }
    const FormatEntry& entry = *read;
    if (!fits(entry, pixelFormat, width, height)) {
        droppedMismatch_.fetch_add(1, std::memory_order_relaxed);
        return {Status::dropped, nullptr};
    }

    Taken taken = takeBuffer(/*asLoan=*/true);
    if (taken.buffer == nullptr) {
        return {Status::dropped, nullptr};
    }
    if (!taken.memory || taken.memory->size() < entry.frameBytes) {
        // Not memory the node can draw into: it goes back marked corrupted, as a failed copy.
        finishAndQueue(taken.buffer, entry, false, false, taken.generation, taken.loan, 0,
                       media::HostClock::nowNs());
        return {Status::dropped, nullptr};
    }
    std::uint8_t* base = taken.memory->data();
    lentNumber_ = taken.loan;
    return {Status::lent, media::PixelBuffer::createLent(
                              pixelFormat, width, height, planesOf(base, entry),
                              std::make_shared<Loan>(filling_, taken.buffer, taken.loan,
                                                     taken.generation, std::move(taken.memory)))};
}

void OutputNode::sendSampleBuffer(const media::SampleBufferRef& sample, std::uint32_t discontinuity,
                                  std::uint64_t hostTimeNs) {
    const host::SerialScope onDeviceQueue(deviceQueue_);
    const media::PixelBuffer* image = sample ? sample->imageBuffer().get() : nullptr;
    // The buffer the image was made in comes with it, in its loan: the device's loan out now,
    // or an app frame the input copied into a buffer of the node.
    media::BufferLoan* carried = image != nullptr ? image->loan() : nullptr;
    const auto* deviceLoan = dynamic_cast<const Loan*>(carried);
    const bool lent = deviceLoan != nullptr && deviceLoan->filling == filling_ &&
                      lentNumber_ != 0 && deviceLoan->number == lentNumber_;
    if (lent) {
        lentNumber_ = 0;  // sent once; the loan ends here or when the sample goes
    }
    const FormatEntry* read = readEntry();
    if (read == nullptr) {
        return;  // nobody reads the node; a lent buffer comes back when the sample goes
    }
    const FormatEntry& entry = *read;
    if (image == nullptr || !fits(entry, image->pixelFormat(), image->width(), image->height())) {
        droppedMismatch_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (lent) {
        // Drawn in the buffer PipeWire sends: nothing to copy.
        finishAndQueue(deviceLoan->buffer, entry, true, true, deviceLoan->generation,
                       deviceLoan->number, discontinuity, hostTimeNs);
        return;
    }
    auto* appFrame = dynamic_cast<AppFrameLoan*>(carried);
    bool claimed = false;
    if (appFrame != nullptr && appFrame->filling == filling_) {
        host::MutexLock guard(filling_->lock);
        claimed = filling_->claimAppFrame(appFrame->frame);
    }
    if (claimed) {
        // An app frame the input copied into a buffer of the node: sent as it is.
        finishAndQueue(appFrame->frame.buffer, entry, true, true, appFrame->frame.generation, 0,
                       discontinuity, hostTimeNs);
        return;
    }

    Taken taken = takeBuffer(/*asLoan=*/false);
    if (taken.buffer == nullptr) {
        return;
    }
    const bool copied = taken.memory && copyImage(*image, entry, *taken.memory);
    finishAndQueue(taken.buffer, entry, copied, false, taken.generation, taken.loan, discontinuity,
                   hostTimeNs);
}

void OutputNode::finishAndQueue(pw_buffer* buffer, const FormatEntry& entry, bool filled, bool lent,
                                std::uint64_t generation, std::uint64_t loan,
                                std::uint32_t discontinuity, std::uint64_t hostTimeNs) {
    filling_->release(buffer, loan, /*keepAsSpare=*/false, generation);
    bool queued = false;
    {
        // The buffer's chunk and header are PipeWire's: written only while the buffer is still
        // the stream's, which only the loop thread changes.
        Session::LoopLock guard(session_);
        bool current = false;
        {
            host::MutexLock filling(filling_->lock);
            current = filling_->generation == generation;
        }
        if (current) {
            describeFrame(buffer->buffer, entry, filled, discontinuity, hostTimeNs, sequence_);
            // Refused only for a buffer the stream holds already (BufferRing::returned). The
            // node drives: queueing starts the buffer's own graph cycle on the data thread.
            // pw_stream_trigger_process would start the same cycle and then wake the loop
            // thread once a frame for its trigger_done event, so the node never calls it.
            queued = pw_stream_queue_buffer(pwStream_, buffer) >= 0;
            if (queued) {
                ++sequence_;  // a consumer sees a gap in the numbers only for a frame lost
            }
        }
        // What consumers gave back, for the input's next app frame too; counted as back after
        // this frame.
        host::MutexLock filling(filling_->lock);
        if (queued) {
            filling_->ring.sent(buffer);
            filling_->queued += 1;
        } else if (current) {
            filling_->ring.putBack(buffer, filling_->queued);
        }
        takeReturnedBuffers();
    }
    if (!queued) {
        droppedNoBuffer_.fetch_add(1, std::memory_order_relaxed);  // renewed, or refused
        return;
    }
    if (filled) {
        sent_.fetch_add(1, std::memory_order_relaxed);
        if (lent) {
            sentLent_.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        droppedMismatch_.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint32_t OutputNode::consumersPixelFormat() const {
    const FormatEntry* entry = readEntry();
    return entry != nullptr ? entry->pixelFormat : 0;
}

media::PixelBufferRef OutputNode::lendForAppFrame(std::uint32_t pixelFormat, std::int64_t width,
                                                  std::int64_t height) {
    const FormatEntry* read = readEntry();
    if (read == nullptr || !fits(*read, pixelFormat, width, height)) {
        return nullptr;
    }
    const FormatEntry& entry = *read;
    std::shared_ptr<media::SharedMemory> memory;
    Filling::Pick next;
    std::uint64_t generation = 0;
    {
        // Only buffers the device queue has taken back already: this thread takes no loop lock.
        host::MutexLock guard(filling_->lock);
        next = filling_->next(ringSize(), settleFrames_.load(std::memory_order_relaxed));
        if (next.buffer == nullptr) {
            return nullptr;
        }
        memory = filling_->memoryOf(next.buffer);
        generation = filling_->generation;
        if (!memory || memory->size() < entry.frameBytes) {
            filling_->ring.putBack(next.buffer, next.backAt);
            return nullptr;
        }
    }
    std::uint8_t* base = memory->data();
    auto loan = std::make_shared<AppFrameLoan>(
        filling_, std::move(memory), Filling::AppFrame{next.buffer, generation, next.backAt});
    return media::PixelBuffer::createLent(pixelFormat, width, height, planesOf(base, entry),
                                          std::move(loan));
}

void OutputNode::noteOutOfBuffers(std::uint64_t nowNs) {
    droppedNoBuffer_.fetch_add(1, std::memory_order_relaxed);
    if (outOfBuffersSinceNs_ == 0) {
        outOfBuffersSinceNs_ = nowNs;
        return;
    }
    if (nowNs - outOfBuffersSinceNs_ < kOutOfBuffersLogNs) {
        return;
    }
    if (!loggedOutOfBuffers_) {
        loggedOutOfBuffers_ = true;
        logger().log(log::Level::error,
                     "No free output buffer for a second: a consumer holds them all (count %ld)",
                     {static_cast<std::int64_t>(bufferCount_.load(std::memory_order_relaxed))});
    }
    if (activeLinks_.load(std::memory_order_relaxed) < 2) {
        return;  // nobody else to keep fed
    }
    Session::LoopLock guard(session_);
    unlinkHog(outOfBuffersSinceNs_);
}

void OutputNode::unlinkHog(std::uint64_t starvedSinceNs) {
    session_.assertLoopContext("OutputNode::unlinkHog");
    // PipeWire gives a buffer back once every consumer has, and says nothing of who holds what.
    // The one that holds them all came before the buffers ran out; of those, the newest (had an
    // older one held them, the buffers would have run out before the newer one came).
    Link* hog = nullptr;
    std::size_t counted = 0;
    for (auto& [serial, link] : links_) {
        if (link->foreign || !link->active || link->unlinking) {
            continue;
        }
        ++counted;
        if (link->activeSinceNs <= starvedSinceNs &&
            (hog == nullptr || link->activeSinceNs > hog->activeSinceNs)) {
            hog = link.get();
        }
    }
    if (hog == nullptr || counted < 2) {
        return;  // nobody else to keep fed
    }
    logger().log(log::Level::error,
                 "Unlinked consumer link %ld: it held every output buffer for a second, and the "
                 "other consumers got no frame",
                 {static_cast<std::int64_t>(hog->serial)});
    hog->unlinking = true;
    registry_->destroy(hog->id);
}

// Stream events

void OutputNode::onStateChanged(int oldState, int state, const char* error) {
    session_.assertLoopContext("OutputNode::onStateChanged");
    (void)oldState;
    state_ = state;
    if (state == PW_STREAM_STATE_ERROR) {
        stateError_ = error != nullptr ? error : "unknown error";
        logger().log(log::Level::error, "Output node failed: %{public}s", {stateError_});
    }
    if (nodeId_ == SPA_ID_INVALID) {
        nodeId_ = pw_stream_get_node_id(pwStream_);
    }
    pw_thread_loop_signal(session_.loop(), false);
}

void OutputNode::onParamChanged(std::uint32_t id, const spa_pod* param) {
    session_.assertLoopContext("OutputNode::onParamChanged");
    if (id != SPA_PARAM_Format) {
        return;
    }
    const std::optional<std::size_t> position = negotiatedEntry(param, entries_);
    negotiated_.store(position ? static_cast<int>(*position) : -1, std::memory_order_release);
    if (!position) {
        return;  // cleared, or (never offered) nothing we can fill
    }
    const FormatEntry& entry = entries_[*position];
    updateBufferParams(entry);
    // The consumer's format becomes the active format index before the stream starts: the
    // start of its link is posted after this on the same lane.
    lane_.post([stream = stream_, index = static_cast<std::int64_t>(entry.formatIndex)] {
        cmio::CMIOExtensionStreamProperties properties;
        properties.setActiveFormatIndex(index);
        core::setStreamProperties(stream, properties);
    });
}

void OutputNode::updateBufferParams(const FormatEntry& entry) {
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof(storage));
    const spa_pod* params[2];
    params[0] = buildBuffers(&builder, entry, kWantedBuffers, kMinBuffers, kMaxBuffers);
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(pwStream_, params, 2);
}

void OutputNode::onIoChanged(std::uint32_t id, void* area, std::uint32_t size) {
    session_.assertLoopContext("OutputNode::onIoChanged");
    if (id == SPA_IO_Buffers) {
        buffersIo_ = size >= sizeof(spa_io_buffers) ? static_cast<spa_io_buffers*>(area) : nullptr;
    }
}

void OutputNode::onAddBuffer(pw_buffer* buffer) {
    session_.assertLoopContext("OutputNode::onAddBuffer");
    if (bufferCount_.fetch_add(1, std::memory_order_relaxed) == 0 && buffersIo_ != nullptr) {
        // A new set of buffers. The io area can outlive the last set: a new link's may still
        // name the buffer that the last consumer gave back, and the first cycle would hand back
        // the buffer of that number in this set as well, while the node fills it. No cycle runs
        // while buffers are made.
        buffersIo_->buffer_id = SPA_ID_INVALID;
    }
    const int position = negotiated_.load(std::memory_order_acquire);
    spa_buffer* spa = buffer->buffer;
    if (position < 0 || spa == nullptr || spa->n_datas < 1) {
        return;  // no memory: a frame taking it is dropped
    }
    const FormatEntry& entry = entries_[static_cast<std::size_t>(position)];
    std::optional<media::SharedMemory> memory =
        media::SharedMemory::create(entry.frameBytes, "travenly-cam-output");
    if (!memory) {
        return;
    }
    spa_data& data = spa->datas[0];
    data.type = SPA_DATA_MemFd;
    data.flags = SPA_DATA_FLAG_READWRITE;
    data.fd = memory->fd();
    data.mapoffset = 0;
    data.maxsize = static_cast<std::uint32_t>(entry.frameBytes);
    data.data = memory->data();
    host::MutexLock guard(filling_->lock);
    filling_->memory[buffer] = std::make_shared<media::SharedMemory>(std::move(*memory));
}

void OutputNode::onRemoveBuffer(pw_buffer* buffer) {
    session_.assertLoopContext("OutputNode::onRemoveBuffer");
    bufferCount_.fetch_sub(1, std::memory_order_relaxed);
    // No wait for frames being drawn into it: they hold its memory, and nothing queues it now.
    host::MutexLock filling(filling_->lock);
    filling_->forget(buffer);
}

// Links

void OutputNode::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
    session_.assertLoopContext("OutputNode::onGlobal");
    if (type != nullptr && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        // The node itself, once the registry shows it (binding it earlier can fail).
        if (id == nodeId_ && !ownNode_) {
            ownNode_ = registry_->bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
            serial_.store(std::max<std::uint64_t>(serialProperty(props), 1),
                          std::memory_order_release);
            pw_thread_loop_signal(session_.loop(), false);
        }
        return;
    }
    if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) {
        return;
    }
    if (nodeId_ != SPA_ID_INVALID && props != nullptr) {
        const std::optional<std::uint32_t> output = idProperty(props, PW_KEY_LINK_OUTPUT_NODE);
        if (output && *output != nodeId_) {
            return;  // someone else's link
        }
    }
    const std::uint64_t serial = serialProperty(props);
    auto link = std::make_unique<Link>();
    link->owner = this;
    link->id = id;
    link->serial = serial;
    Link* self = link.get();
    link->watch = LinkWatch::bind(
        *registry_, id, [self](const pw_link_info& info) { self->owner->onLinkInfo(*self, info); });
    if (!link->watch) {
        return;
    }
    askWhatItTakes(*link, props);
    watchConsumerNode(*link, props);
    dropLink(serial);
    links_[serial] = std::move(link);
}

void OutputNode::watchConsumerNode(Link& link, const spa_dict* props) {
    const std::optional<std::uint32_t> node = idProperty(props, PW_KEY_LINK_INPUT_NODE);
    if (!node) {
        return;
    }
    link.consumerNode = registry_->bind(*node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = [](void* data, const pw_node_info* info) {
            auto* self = static_cast<Link*>(data);
            self->owner->session_.assertLoopContext("OutputNode: consumer node info");
            if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) {
                return;  // its properties come only with a change of them
            }
            const char* api =
                info->props != nullptr ? spa_dict_lookup(info->props, PW_KEY_CLIENT_API) : nullptr;
            const bool v4l2 = api != nullptr && std::strcmp(api, "v4l2") == 0;
            if (v4l2 != self->v4l2) {
                self->v4l2 = v4l2;
                self->owner->updateSettle();
            }
        };
        return events;
    }();
    link.consumerNode.listen(&nodeEvents, &link);
}

void OutputNode::updateSettle() {
    const bool v4l2 = std::any_of(links_.begin(), links_.end(),
                                  [](const auto& entry) { return entry.second->v4l2; });
    settleFrames_.store(v4l2 ? kSettleFramesV4l2 : kSettleFrames, std::memory_order_relaxed);
}

void OutputNode::askWhatItTakes(Link& link, const spa_dict* props) {
    const int reading = negotiated_.load(std::memory_order_acquire);
    const std::optional<std::uint32_t> port = idProperty(props, PW_KEY_LINK_INPUT_PORT);
    if (reading < 0 || activeLinks_.load(std::memory_order_acquire) == 0 || !port) {
        link.takesFormat = true;  // nobody reads: the negotiation picks what it takes
        return;
    }
    link.askedEntry = reading;
    link.port = registry_->bind(*port, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT);
    if (!link.port) {
        link.takesFormat = true;
        return;
    }
    static const pw_port_events portEvents = [] {
        pw_port_events events{};
        events.version = PW_VERSION_PORT_EVENTS;
        events.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                          const spa_pod* param) {
            auto* self = static_cast<Link*>(data);
            if (id == SPA_PARAM_EnumFormat && self->askedEntry >= 0 &&
                enumFormatTakes(
                    param, self->owner->entries_[static_cast<std::size_t>(self->askedEntry)])) {
                self->someOfferTakes = true;
            }
        };
        return events;
    }();
    static const pw_proxy_events proxyEvents = [] {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.done = [](void* data, int) {
            auto* self = static_cast<Link*>(data);
            self->owner->onPortAnswered(*self);
        };
        return events;
    }();
    link.port.listen(&portEvents, &link);
    pw_proxy_add_listener(link.port.get(), &link.portProxyListener, &proxyEvents, &link);
    pw_port_enum_params(reinterpret_cast<pw_port*>(link.port.get()), 0, SPA_PARAM_EnumFormat, 0,
                        UINT32_MAX, nullptr);
    pw_proxy_sync(link.port.get(), 0);
}

void OutputNode::onPortAnswered(Link& link) {
    session_.assertLoopContext("OutputNode::onPortAnswered");
    if (link.takesFormat) {
        return;
    }
    link.takesFormat = link.someOfferTakes;
    if (link.someOfferTakes) {
        setLinkActive(link, link.linked);
        return;
    }
    const FormatEntry& entry = entries_[static_cast<std::size_t>(link.askedEntry)];
    logger().log(log::Level::error,
                 "Refused consumer link %ld: it takes no %{public}s %ld x %ld, which the camera "
                 "sends its other consumers now",
                 {static_cast<std::int64_t>(link.serial),
                  std::string(entry.pixelFormat == media::pixelformat::bgra ? "BGRA" : "NV12"),
                  static_cast<std::int64_t>(entry.width), static_cast<std::int64_t>(entry.height)});
    registry_->destroy(link.id);
}

void OutputNode::onLinkInfo(Link& link, const pw_link_info& info) {
    session_.assertLoopContext("OutputNode::onLinkInfo");
    if (link.foreign || nodeId_ == SPA_ID_INVALID || info.output_node_id != nodeId_) {
        // Someone else's link: ignored until it goes (its proxy is not destroyed inside its own
        // event).
        link.foreign = true;
        return;
    }
    if (link.renewing) {
        if (info.state == PW_LINK_STATE_ACTIVE) {
            link.renewing = false;  // back, and still counted
        } else if (info.state == PW_LINK_STATE_ERROR || info.state == PW_LINK_STATE_UNLINKED) {
            link.renewing = false;
            setLinkActive(link, false);
        }
        return;
    }
    if ((info.change_mask & PW_LINK_CHANGE_MASK_STATE) != 0 || info.state != PW_LINK_STATE_ACTIVE) {
        if (info.state == PW_LINK_STATE_ERROR && info.error != nullptr) {
            logger().log(log::Level::error, "Consumer link refused: %{public}s", {info.error});
        }
        link.linked = info.state == PW_LINK_STATE_ACTIVE;
        setLinkActive(link, link.linked && link.takesFormat.value_or(false));
    }
}

void OutputNode::setLinkActive(Link& link, bool active) {
    if (link.active == active) {
        return;
    }
    link.active = active;
    if (active) {
        link.activeSinceNs = media::HostClock::nowNs();
        activeLinks_.fetch_add(1, std::memory_order_acq_rel);
        link.client = std::make_shared<const cmio::CMIOExtensionClient>(
            consumerClientID(link.serial), 0, "pipewire-link-" + std::to_string(link.serial));
        lane_.post([stream = stream_, client = link.client] {
            if (!listed(stream, client) && core::startStream(stream).ok) {
                core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
                    clients.push_back(client);
                });
            }
        });
    } else {
        activeLinks_.fetch_sub(1, std::memory_order_acq_rel);
        lane_.post([stream = stream_, client = link.client] {
            if (!listed(stream, client)) {
                return;  // its start failed: there is no start to undo
            }
            core::stopStream(stream);
            core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
                std::erase_if(clients, [&](const cmio::ClientRef& c) {
                    return c->clientID() == client->clientID();
                });
            });
        });
    }
}

void OutputNode::dropLink(std::uint64_t serial) {
    const auto found = links_.find(serial);
    if (found == links_.end()) {
        return;
    }
    setLinkActive(*found->second, false);
    links_.erase(found);
    updateSettle();
    renewBuffersAfterDeparture();
}

void OutputNode::renewBuffersAfterDeparture() {
    // Renewed when no consumer is left, or when those left get no buffer at all: a departed
    // consumer may have taken buffers with it that PipeWire never hands back.
    const bool linked = std::any_of(links_.begin(), links_.end(),
                                    [](const auto& entry) { return !entry.second->foreign; });
    if (linked && !starved_.load(std::memory_order_acquire)) {
        return;
    }
    if (!ownNode_ || bufferCount_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    // A suspended node loses its format and buffers, and its links negotiate both afresh. The
    // links that stay go inactive meanwhile; that is not their consumers stopping.
    for (auto& [serial, link] : links_) {
        link->renewing = link->active;
    }
    starved_.store(false, std::memory_order_release);
    const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(reinterpret_cast<pw_node*>(ownNode_.get()), &suspend);
}

void OutputNode::onGlobalRemove(std::uint32_t id) {
    session_.assertLoopContext("OutputNode::onGlobalRemove");
    const auto found = std::find_if(links_.begin(), links_.end(),
                                    [id](const auto& entry) { return entry.second->id == id; });
    if (found != links_.end()) {
        dropLink(found->first);
    }
}

}  // namespace backends::pipewire
