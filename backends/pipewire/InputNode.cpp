#include "backends/pipewire/InputNode.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "backends/pipewire/LinkPolicy.h"
#include "backends/pipewire/Properties.h"
#include "backends/pipewire/Refusals.h"
#include "backends/pipewire/Session.h"
#include "host/BuildSettings.h"
#include "host/log/ExtensionLogger.h"
#include "host/media/ForeignRead.h"
#include "host/media/PixelFormat.h"
#include "host/media/ReaderCopy.h"

namespace backends::pipewire {
namespace {

// Buffers the pool may hold at once: one waiting per client, those the device still holds and a
// few in flight.
constexpr std::size_t poolBuffers = 8;

// Buffers between a producer and the input: each frame is copied out and its buffer given back
// in the cycle it arrives, so one filled while one waits is all a producer needs, and a third
// covers a late cycle. Every one of them is a frame of shared memory in both processes.
constexpr int kWantedLinkBuffers = 2;
constexpr int kMinLinkBuffers = 2;
constexpr int kMaxLinkBuffers = 3;

// The group of the daemon's own clock, the dummy driver. A producer that does not drive needs a
// driver for itself and the input: left to PipeWire, that is the first driver with active
// followers, which is the camera's own output node while a consumer reads it, and the input
// would then only move when a frame goes out. In the dummy driver's group it keeps the daemon's
// clock. A driving producer must not meet that group: it would follow the dummy driver too,
// and its frames would wait for the next cycle instead of starting one. The input then has a
// group of its own, as good as none (a property once set cannot be taken back from the server).
constexpr const char* clockGroup = "pipewire.dummy";
constexpr const char* ownGroup = InputNode::nodeName;

// The graph cycle the input asks for while a producer is linked. A producer that does not drive
// (pipewiresink's default mode) queues on its own clock and waits for the driver's next cycle:
// at the usual 1024/48000 (21 ms) that alone is 10 ms on average; 256/48000 keeps it near 3 ms.
constexpr const char* inputLatency = "256/48000";

std::int64_t numberOr(const std::optional<std::string>& text, std::int64_t fallback) {
    const std::optional<std::int64_t> value = text ? parseDecimal(*text) : std::nullopt;
    return value.value_or(fallback);
}

// A frame's timing: one frame long, at the buffer header's time when it has one.
media::SampleTimingInfo timingOf(const spa_buffer* spa, media::Time frameDuration) {
    media::SampleTimingInfo timing;
    timing.duration = frameDuration;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && header->pts >= 0) {
        timing.presentationTimeStamp = media::Time::make(header->pts, 1'000'000'000);
    }
    return timing;
}

// The input's own session for frames it converts, with the camera host's matrix; none when it
// cannot be made (frames are then copied for the device to convert).
transfer::PixelTransferSessionRef transferWith(media::YCbCrMatrix matrix) {
    transfer::PixelTransferSessionRef session = transfer::PixelTransferSession::create();
    if (session && session->setProperty(transfer::TransferProperty::destinationYCbCrMatrix,
                                        matrix) != media::status::ok) {
        return nullptr;
    }
    return session;
}

}  // namespace

void InputNode::watch(Watched& into, std::uint32_t id, const char* type, std::uint32_t version,
                      const void* events) {
    into.object = {};  // its listener off before its target goes
    into.target = std::make_unique<Target>(Target{this, id});
    into.object = registry_->bind(id, type, version);
    into.object.listen(events, into.target.get());
}

BufferClaim claimOf(const pw_buffer* buffer) {
    BufferClaim claim;
    const spa_buffer* spa = buffer != nullptr ? buffer->buffer : nullptr;
    if (spa == nullptr || spa->n_datas < 1 || spa->datas == nullptr) {
        return claim;
    }
    const spa_data& data = spa->datas[0];
    claim.mapped = data.data != nullptr && data.chunk != nullptr;
    claim.mappedSize = data.maxsize;
    if (data.chunk != nullptr) {
        claim.chunkOffset = data.chunk->offset;
        claim.chunkSize = data.chunk->size;
        claim.chunkStride = data.chunk->stride;
        claim.corrupted = (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    }
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
        claim.corrupted = true;
    }
    return claim;
}

media::SampleBufferRef copyPicture(const pw_buffer* buffer, const PictureRows& rows,
                                   media::PixelBufferRef into,
                                   const media::FormatDescriptionRef& description,
                                   media::Time frameDuration) {
    if (!into || !description || !description->matchesImageBuffer(*into)) {
        return nullptr;
    }
    const spa_buffer* spa = buffer->buffer;
    const auto* source = static_cast<const std::uint8_t*>(spa->datas[0].data) + rows.offset;
    const std::size_t rowBytes = std::size_t{4} * static_cast<std::size_t>(description->width());
    into->lockBaseAddress(0);
    // Whichever buffer it is, another thread reads it next: the device, or a consumer.
    media::copyRowsForReader(into->baseAddress(), into->bytesPerRow(), source, rows.stride,
                             rowBytes, static_cast<std::size_t>(description->height()));
    into->unlockBaseAddress(0);
    return media::SampleBuffer::createForImageBuffer(std::move(into), true, description,
                                                     timingOf(spa, frameDuration));
}

media::SampleBufferRef convertPicture(const pw_buffer* buffer, const PictureRows& rows,
                                      media::PixelBufferRef into,
                                      const media::FormatDescriptionRef& description,
                                      transfer::PixelTransferSession& transfer,
                                      media::Time frameDuration) {
    if (!into || !description || !description->matchesImageBuffer(*into)) {
        return nullptr;
    }
    const spa_buffer* spa = buffer->buffer;
    const auto width = static_cast<std::size_t>(description->width());
    const auto height = static_cast<std::size_t>(description->height());
    media::PixelBuffer::Plane plane;
    plane.data = static_cast<std::uint8_t*>(spa->datas[0].data) + rows.offset;
    plane.bytesPerRow = rows.stride;
    plane.width = width;
    plane.height = height;
    plane.byteSize = rows.stride * (height - 1) + 4 * width;
    // A view of the producer's picture for this call only: the transfer reads, never writes it.
    const media::PixelBuffer picture(media::pixelformat::bgra, description->width(),
                                     description->height(), {plane}, std::nullopt, nullptr);
    if (transfer.transferImage(picture, *into) != media::status::ok) {
        return nullptr;
    }
    return media::SampleBuffer::createForImageBuffer(std::move(into), true, description,
                                                     timingOf(spa, frameDuration));
}

InputNode::InputNode(Key, Session& session, cmio::StreamRef stream, core::CallLane& lane,
                     FormatEntry format, FrameTarget target, ConsumersFormat consumersFormat,
                     media::YCbCrMatrix matrix)
    : session_(&session),
      stream_(std::move(stream)),
      lane_(lane),
      ownUid_(getuid()),
      format_(format),
      frameDuration_(media::Time::make(format.rateDenom, format.rateNum)),
      description_(media::VideoFormatDescription::create(media::pixelformat::bgra, format.width,
                                                         format.height)),
      pool_(media::PixelBufferPool::create(media::PixelBufferAttributes{
          media::pixelformat::bgra, format.width, format.height, true, poolBuffers})),
      target_(std::move(target)),
      consumersFormat_(std::move(consumersFormat)),
      nv12Description_(media::VideoFormatDescription::create(media::pixelformat::yuv420v,
                                                             format.width, format.height)),
      nv12Pool_(media::PixelBufferPool::create(media::PixelBufferAttributes{
          media::pixelformat::yuv420v, format.width, format.height, true, poolBuffers})),
      // Frames are pushed from the data thread, which holds no lock then: their answers run
      // there, and reach the device's queue without waking the lane.
      consumeQueue_(lane, core::ConsumeQueue::PushCompletions::onPushingThread),
      transfer_(transferWith(matrix)),
      nodeId_(SPA_ID_INVALID) {}

const pw_stream_events& InputNode::streamEvents() {
    static const pw_stream_events table = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                                  const char* error) {
            static_cast<InputNode*>(data)->onStateChanged(old, state, error);
        };
        events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<InputNode*>(data)->onParamChanged(id, param);
        };
        events.process = [](void* data) { static_cast<InputNode*>(data)->onProcess(); };
        events.add_buffer = [](void* data, pw_buffer* buffer) {
            buffer->user_data = nullptr;  // the stream reuses its buffer records: no old mark
            static_cast<InputNode*>(data)->onBuffers(+1);
        };
        events.remove_buffer = [](void* data, pw_buffer*) {
            static_cast<InputNode*>(data)->onBuffers(-1);
        };
        return events;
    }();
    return table;
}

std::unique_ptr<InputNode> InputNode::create(Session& session, cmio::StreamRef stream,
                                             core::CallLane& lane, FrameTarget target,
                                             ConsumersFormat consumersFormat,
                                             media::YCbCrMatrix matrix) {
    // The stream's BGRA format: the only one the input reads.
    const std::vector<FormatEntry> entries = formatEntries(core::formats(stream), matrix);
    const auto bgra = std::find_if(entries.begin(), entries.end(), [](const FormatEntry& entry) {
        return entry.pixelFormat == media::pixelformat::bgra;
    });
    if (bgra == entries.end()) {
        return nullptr;
    }
    auto node = std::make_unique<InputNode>(Key{}, session, std::move(stream), lane, *bgra,
                                            std::move(target), std::move(consumersFormat), matrix);
    if (!node->description_ || !node->pool_) {
        return nullptr;
    }
    Session::LoopLock lock(session);
    // In a group of its own until a producer that does not drive links (reconcile).
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Video/Sink", PW_KEY_NODE_NAME, nodeName, PW_KEY_NODE_DESCRIPTION, "Travenly Cam Input",
        PW_KEY_MEDIA_NAME, "Travenly Cam Input", PW_KEY_NODE_LATENCY, inputLatency,
        PW_KEY_NODE_GROUP, ownGroup, nullptr);
    node->pwStream_ = pw_stream_new(session.core(), nodeName, props);
    if (node->pwStream_ == nullptr) {
        return nullptr;
    }
    pw_stream_add_listener(node->pwStream_, &node->streamHook_, &streamEvents(), node.get());
    InputNode* self = node.get();
    node->registry_ =
        Registry::open(session, {[self](std::uint32_t id, const char* type, const spa_dict* props) {
                                     self->onGlobal(id, type, props);
                                 },
                                 [self](std::uint32_t id) { self->onGlobalRemove(id); }});
    if (!node->registry_) {
        return nullptr;
    }
    node->settleTimer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(session.loop()),
        [](void* data, std::uint64_t) { static_cast<InputNode*>(data)->reconcile(); }, node.get());
    if (node->settleTimer_ == nullptr) {
        return nullptr;
    }

    const int result = node->connectStream();
    if (result < 0) {
        log::extensionLogger().log(log::Level::error,
                                   "Could not make the PipeWire input node: %{public}s",
                                   {std::string_view(spa_strerror(result))});
        return nullptr;
    }
    return node;
}

int InputNode::connectStream() {
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[] = {buildEnumFormat(&builder, format_)};
    // Not autoconnected: producers link to the input, the input links to nothing. Buffers are
    // read on PipeWire's data thread as they arrive, one thread hop fewer than the loop's.
    return pw_stream_connect(
        pwStream_, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
}

InputNode::~InputNode() {
    {
        Session::LoopLock lock(*session_);
        // Off the data thread first: the stream's process step runs there, outside the loop's
        // lock, and reads the listener removed below.
        if (pwStream_ != nullptr) {
            pw_stream_disconnect(pwStream_);
            spa_hook_remove(&streamHook_);
        }
        if (settleTimer_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(session_->loop()), settleTimer_);
            settleTimer_ = nullptr;
        }
        // Every listener off before the registry and the stream go.
        ports_.clear();
        links_.clear();
        for (auto& [id, producer] : producers_) {
            producer.proxy.object = {};  // its listener off before its target goes
        }
        nodes_.clear();
        registry_.reset();
        if (pwStream_ != nullptr) {
            pw_stream_destroy(pwStream_);
            pwStream_ = nullptr;
        }
    }
    // The node is gone: its clients leave the list, as when they unlink.
    for (auto& [id, producer] : producers_) {
        if (producer.listed && producer.client) {
            leaveClientList(producer.client->clientID());
        }
    }
    if (streaming_) {
        lane_.post([stream = stream_] { core::stopStream(stream); });
    }
    consumeQueue_.clear();
}

void InputNode::consume(const cmio::ClientRef& client, cmio::ConsumeCompletion completion) {
    consumeQueue_.request(client, std::move(completion));
}

InputNode::Counts InputNode::counts() const {
    Counts counts;
    counts.framesRead = framesRead_.load();
    counts.framesConverted = framesConverted_.load();
    counts.malformed = malformed_.load();
    counts.unattributed = unattributed_.load();
    counts.noPoolBuffer = noPoolBuffer_.load();
    counts.shrunk = shrunk_.load();
    counts.orphanedBuffers = orphanedBuffers_.load();
    counts.refusedProducers = refusedProducers_.load();
    counts.bgraPoolFrames = pool_->allocatedCount();
    counts.nv12PoolFrames = nv12Pool_ ? nv12Pool_->allocatedCount() : 0;
    counts.buffers = static_cast<std::uint32_t>(std::max(buffersHeld_.load(), 0));
    return counts;
}

std::optional<std::uint32_t> InputNode::nodeId() const {
    const std::uint32_t id = nodeId_.load();
    return id == SPA_ID_INVALID ? std::nullopt : std::optional<std::uint32_t>(id);
}

void InputNode::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
    session_->assertLoopContext("InputNode::onGlobal");
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        onNodeGlobal(id, props);
        reconcile();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        onPortGlobal(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // Bound only once one of its nodes links to the input, or may (bindClient).
        producers_.erase(id);  // an id seen again is a new connection
        producers_[id].serial = serialProperty(props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const auto output = idProperty(props, PW_KEY_LINK_OUTPUT_NODE);
        const auto input = idProperty(props, PW_KEY_LINK_INPUT_NODE);
        if (!output || !input) {
            return;
        }
        links_.erase(id);
        Link& link = links_[id];
        link.serial = serialProperty(props);
        link.outputNode = *output;
        link.inputNode = *input;
        reconcile();
    }
}

void InputNode::onNodeGlobal(std::uint32_t id, const spa_dict* props) {
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = [](void* data, const pw_node_info* info) {
            const auto* target = static_cast<const Target*>(data);
            // Later events carry only what changed: an empty dictionary unless the properties
            // did.
            const bool propsChanged = (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0;
            target->node->onNodeInfo(target->id, propsChanged ? info->props : nullptr,
                                     info->n_output_ports);
        };
        return events;
    }();
    nodes_.erase(id);
    Node& node = nodes_[id];
    node.serial = serialProperty(props);
    node.clientId = idProperty(props, PW_KEY_CLIENT_ID);
    const char* mediaClass =
        props != nullptr ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    if (mediaClass != nullptr && std::strcmp(mediaClass, "Stream/Output/Video") == 0) {
        watch(node.proxy, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &nodeEvents);
    }
}

void InputNode::onPortGlobal(std::uint32_t id, const spa_dict* props) {
    static const pw_port_events portEvents = [] {
        pw_port_events events{};
        events.version = PW_VERSION_PORT_EVENTS;
        events.info = [](void* data, const pw_port_info* info) {
            if ((info->change_mask & PW_PORT_CHANGE_MASK_PARAMS) == 0) {
                return;
            }
            // Every parameter is listed from the start; a readable one has a value.
            const bool buffers = std::any_of(
                info->params, info->params + info->n_params, [](const spa_param_info& p) {
                    return p.id == SPA_PARAM_Buffers && (p.flags & SPA_PARAM_INFO_READ) != 0;
                });
            const auto* target = static_cast<const Target*>(data);
            target->node->onPortInfo(target->id, buffers);
        };
        return events;
    }();
    const auto owner = idProperty(props, PW_KEY_NODE_ID);
    const char* direction =
        props != nullptr ? spa_dict_lookup(props, PW_KEY_PORT_DIRECTION) : nullptr;
    const auto node = owner ? nodes_.find(*owner) : nodes_.end();
    // Only the output ports of the video producers whose nodes are bound.
    if (node == nodes_.end() || !node->second.proxy || direction == nullptr ||
        std::strcmp(direction, "out") != 0) {
        return;
    }
    ports_.erase(id);
    Port& port = ports_[id];
    port.node = *owner;
    watch(port.proxy, id, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, &portEvents);
}

void InputNode::onGlobalRemove(std::uint32_t id) {
    session_->assertLoopContext("InputNode::onGlobalRemove");
    // Ids are shared by every kind of object, so at most one of these holds it.
    const auto gone = links_.find(id);
    if (gone != links_.end()) {
        const auto output = nodes_.find(gone->second.outputNode);
        if (output != nodes_.end()) {
            output->second.ownLink = {};  // its link is gone; it may be linked again
        }
        const bool owned = !inputBuffers_.stale(linksIn());
        links_.erase(gone);
        const std::vector<std::uint64_t> left = linksIn();
        if (owned && inputBuffers_.stale(left) && !left.empty()) {
            orphanedBuffers_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    nodes_.erase(id);
    ports_.erase(id);
    auto producer = producers_.find(id);
    if (producer != producers_.end()) {
        if (producer->second.listed && producer->second.client) {
            producer->second.listed = false;
            leaveClientList(producer->second.client->clientID());
        }
        producers_.erase(producer);
    }
    reconcile();
}

void InputNode::bindClient(std::uint32_t clientId) {
    static const pw_client_events clientEvents = [] {
        pw_client_events events{};
        events.version = PW_VERSION_CLIENT_EVENTS;
        events.info = [](void* data, const pw_client_info* info) {
            const auto* target = static_cast<const Target*>(data);
            if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
                target->node->onClientInfo(target->id, info->props);
            }
        };
        return events;
    }();
    const auto found = producers_.find(clientId);
    if (found != producers_.end() && !found->second.proxy) {
        watch(found->second.proxy, clientId, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT,
              &clientEvents);
    }
}

void InputNode::onClientInfo(std::uint32_t id, const spa_dict* props) {
    session_->assertLoopContext("InputNode::onClientInfo");
    const auto found = producers_.find(id);
    if (found == producers_.end() || found->second.verdict) {
        return;  // the server's identity of a connection does not change
    }
    Producer& producer = found->second;
    const ProducerCredentials credentials = credentialsFromProperties(props);
    producer.verdict = authorizeProducer(credentials, ownUid_, settings::productIdentifier);
    if (*producer.verdict == ProducerVerdict::authorized) {
        producer.client = std::make_shared<const cmio::CMIOExtensionClient>(
            cmio::Uuid::random(), static_cast<std::int32_t>(numberOr(credentials.pid, 0)),
            "PipeWire client " + std::to_string(producer.serial));
    } else {
        refusedProducers_.fetch_add(1, std::memory_order_relaxed);
        log::extensionLogger().log(log::Level::error,
                                   "Refused input producer (pid %ld, uid %ld): %{public}s",
                                   {numberOr(credentials.pid, -1), numberOr(credentials.uid, -1),
                                    verdictText(*producer.verdict)});
    }
    reconcile();
}

void InputNode::onNodeInfo(std::uint32_t id, const spa_dict* props, std::uint32_t outputPorts) {
    session_->assertLoopContext("InputNode::onNodeInfo");
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return;
    }
    Node& node = found->second;
    node.outputPorts = outputPorts;
    if (outputPorts > 0 && !node.portsSince) {
        node.portsSince = std::chrono::steady_clock::now();
    }
    if (props != nullptr) {
        const char* target = spa_dict_lookup(props, PW_KEY_TARGET_OBJECT);
        if (target == nullptr) {
            target = spa_dict_lookup(props, "node.target");
        }
        node.target = target != nullptr ? target : "";
        const char* autoconnect = spa_dict_lookup(props, PW_KEY_NODE_AUTOCONNECT);
        node.autoconnect = autoconnect != nullptr && spa_atob(autoconnect);
        const char* driver = spa_dict_lookup(props, PW_KEY_NODE_DRIVER);
        node.driver = driver != nullptr && spa_atob(driver);
    }
    reconcile();
}

void InputNode::onPortInfo(std::uint32_t id, bool buffers) {
    session_->assertLoopContext("InputNode::onPortInfo");
    const auto port = ports_.find(id);
    const auto node = port != ports_.end() ? nodes_.find(port->second.node) : nodes_.end();
    if (node == nodes_.end() || !buffers || node->second.buffersAnnounced) {
        return;
    }
    node->second.buffersAnnounced = true;
    reconcile();
}

bool InputNode::targetsInput(const Node& node) const {
    if (node.target.empty()) {
        return false;
    }
    if (node.target == nodeName) {
        return true;
    }
    const std::optional<std::uint32_t> own = nodeId();
    const auto self = own ? nodes_.find(*own) : nodes_.end();
    return (own && node.target == std::to_string(*own)) ||
           (self != nodes_.end() && self->second.serial != 0 &&
            node.target == std::to_string(self->second.serial));
}

void InputNode::onLinkState(std::uint32_t id, int state) {
    session_->assertLoopContext("InputNode::onLinkState");
    const auto found = links_.find(id);
    if (found != links_.end()) {
        found->second.state = state;
        reconcile();
    }
}

std::vector<std::uint64_t> InputNode::linksIn() const {
    std::vector<std::uint64_t> serials;
    const std::optional<std::uint32_t> own = nodeId();
    for (const auto& [linkId, link] : links_) {
        if (own && link.inputNode == *own) {
            serials.push_back(link.serial);
        }
    }
    return serials;
}

void InputNode::closeInput() {
    host::MutexLock guard(creditLock_);
    credited_.reset();
}

void InputNode::tellRefused(std::uint64_t nodeSerial, std::string_view reason) {
    if (pwStream_ == nullptr ||
        refusalOf(refusedProducersProperty_, nodeSerial) == std::string(reason)) {
        return;
    }
    refusedProducersProperty_ = withRefusal(refusedProducersProperty_, nodeSerial, reason);
    const spa_dict_item item =
        SPA_DICT_ITEM_INIT(kRefusedProducersKey, refusedProducersProperty_.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    pw_stream_update_properties(pwStream_, &dict);
}

void InputNode::reconcile() {
    session_->assertLoopContext("InputNode::reconcile");
    const std::optional<std::uint32_t> own = nodeId();
    // Closed at once, before anything else: the daemon's next message may free the buffers.
    if (!own || !inputBuffers_.readable(linksIn())) {
        closeInput();
    }
    if (!own) {
        return;
    }
    watchLinksIn(*own);
    const LinkSnapshot snapshot = snapshotLinks(*own);
    const LinkActions actions = decideLinks(snapshot);
    holderSerial_ = actions.holderSerial;
    holderSince_ = actions.holderSince;
    if (actions.yielded) {
        Node& node = nodes_.at(*actions.yielded);
        node.yielded = true;
        log::extensionLogger().log(
            log::Level::standard,
            "Input producer (node %ld) sent nothing for a second: another producer takes the input",
            {static_cast<std::int64_t>(node.serial)});
    }
    takeDown(actions.takeDowns);
    if (actions.reconnect) {
        reconnectWithoutBuffers();
        return;
    }
    for (const std::uint32_t clientId : actions.bindClients) {
        bindClient(clientId);
    }
    linkFirstOf(actions.linkCandidates, *own);
    wakeAgainAt(snapshot.now, actions.wakeAt);
    refuse(actions.refusals);
    changeClientList(actions.listChanges);
    joinClockGroup(actions.followerLinked);
    credit(actions.credited);
}

LinkSnapshot InputNode::snapshotLinks(std::uint32_t own) const {
    LinkSnapshot snapshot;
    snapshot.now = std::chrono::steady_clock::now();
    for (const auto& [linkId, link] : links_) {
        if (link.inputNode == own) {
            snapshot.links.push_back(
                {linkId, link.serial, link.outputNode, link.state, link.removing});
        }
    }
    for (const auto& [nodeId, node] : nodes_) {
        LinkSnapshot::Node& facts = snapshot.nodes[nodeId];
        facts.serial = node.serial;
        facts.clientId = node.clientId;
        facts.watched = static_cast<bool>(node.proxy);
        facts.targetsInput = targetsInput(node);
        facts.autoconnect = node.autoconnect;
        facts.driver = node.driver;
        facts.outputPorts = node.outputPorts;
        facts.portsSince = node.portsSince;
        facts.buffersAnnounced = node.buffersAnnounced;
        facts.linkAsked = static_cast<bool>(node.ownLink);
        facts.waiting = node.waiting;
        facts.yielded = node.yielded;
        const auto logged = refusalsLogged_.find(node.serial);
        facts.refusalLogged = logged != refusalsLogged_.end() && logged->second;
    }
    for (const auto& [clientId, producer] : producers_) {
        snapshot.producers[clientId] = {producer.verdict, producer.client != nullptr,
                                        producer.listed};
    }
    snapshot.holderSerial = holderSerial_;
    snapshot.holderSince = holderSince_;
    snapshot.lastBufferAt = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastBufferAt_.load(std::memory_order_relaxed)));
    const std::vector<std::uint64_t> serials = linksIn();
    snapshot.buffersHeld = buffersHeld_ > 0;
    snapshot.buffersStale = inputBuffers_.stale(serials);
    snapshot.buffersReadable = inputBuffers_.readable(serials);
    return snapshot;
}

void InputNode::watchLinksIn(std::uint32_t own) {
    for (auto& [linkId, link] : links_) {
        if (link.inputNode != own || link.watch) {
            continue;
        }
        link.watch =
            LinkWatch::bind(*registry_, linkId, [this, id = linkId](const pw_link_info& info) {
                if ((info.change_mask & PW_LINK_CHANGE_MASK_STATE) != 0) {
                    onLinkState(id, info.state);
                }
            });
    }
}

void InputNode::takeDown(const std::vector<LinkActions::TakeDown>& takeDowns) {
    for (const LinkActions::TakeDown& takeDown : takeDowns) {
        links_.at(takeDown.link).removing = true;
        const auto node = nodes_.find(takeDown.node);
        if (node != nodes_.end() && takeDown.nodeWaits) {
            node->second.waiting = true;
        }
        if (node != nodes_.end() && takeDown.ownLink) {
            node->second.ownLink = {};  // the link goes with its proxy
        } else {
            registry_->destroy(takeDown.link);
        }
    }
}

void InputNode::reconnectWithoutBuffers() {
    // The last link is gone but the stream still holds its buffers, which PipeWire has
    // freed with the link: a new link would bring the same format and no new buffers.
    // A new connection drops them (a new node, linked again by name).
    nodeId_.store(SPA_ID_INVALID);
    formatAccepted_.store(false);
    closeInput();
    pw_stream_disconnect(pwStream_);
    buffersHeld_ = 0;
    inputBuffers_.dropped();
    const int result = connectStream();
    if (result < 0) {
        log::extensionLogger().log(log::Level::error,
                                   "Could not make the PipeWire input node again: %{public}s",
                                   {std::string_view(spa_strerror(result))});
    }
}

void InputNode::linkFirstOf(const std::vector<std::uint32_t>& candidates, std::uint32_t own) {
    for (const std::uint32_t nodeId : candidates) {
        Node& node = nodes_.at(nodeId);
        const std::string output = std::to_string(nodeId);
        const std::string input = std::to_string(own);
        const spa_dict_item items[] = {
            {PW_KEY_LINK_OUTPUT_NODE, output.c_str()},
            {PW_KEY_LINK_INPUT_NODE, input.c_str()},
            {PW_KEY_OBJECT_LINGER, "false"},
        };
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        node.ownLink = BoundObject(static_cast<pw_proxy*>(pw_core_create_object(
            session_->core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0)));
        node.waiting = false;
        node.yielded = false;  // silent again, it yields again
        if (node.ownLink) {
            return;
        }
    }
}

void InputNode::wakeAgainAt(std::chrono::steady_clock::time_point now,
                            std::optional<std::chrono::steady_clock::time_point> wakeAt) {
    if (wakeAt && settleTimer_ != nullptr) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - now).count() + 1;
        timespec value{static_cast<time_t>(wait / 1'000'000'000),
                       static_cast<long>(wait % 1'000'000'000)};
        pw_loop_update_timer(pw_thread_loop_get_loop(session_->loop()), settleTimer_, &value,
                             nullptr, false);
    }
}

void InputNode::refuse(const std::vector<LinkActions::Refusal>& refusals) {
    for (const LinkActions::Refusal& refusal : refusals) {
        if (refusal.logNoClient) {
            refusalsLogged_[refusal.nodeSerial] = true;
            refusedProducers_.fetch_add(1, std::memory_order_relaxed);
            log::extensionLogger().log(
                log::Level::error, "Refused input producer (node %ld): %{public}s",
                {static_cast<std::int64_t>(refusal.nodeSerial), kNoClientConnection});
        }
        tellRefused(refusal.nodeSerial, refusal.reason);
        if (refusal.remove) {
            links_.at(refusal.link).removing = true;
            registry_->destroy(refusal.link);
        }
    }
}

void InputNode::changeClientList(const std::vector<std::pair<std::uint32_t, bool>>& changes) {
    for (const auto& [clientId, listed] : changes) {
        Producer& producer = producers_.at(clientId);
        producer.listed = listed;
        const cmio::ClientRef client = producer.client;
        if (listed) {
            lane_.post([stream = stream_, client] {
                if (!core::authorizedToStartStream(stream, client)) {
                    return;
                }
                core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
                    const bool present =
                        std::any_of(clients.begin(), clients.end(), [&](const cmio::ClientRef& c) {
                            return c->clientID() == client->clientID();
                        });
                    if (!present) {
                        clients.push_back(client);
                    }
                });
            });
        } else {
            leaveClientList(client->clientID());
        }
    }
}

void InputNode::leaveClientList(const cmio::Uuid& clientID) {
    consumeQueue_.removeClient(clientID);
    lane_.post([stream = stream_, clientID] {
        core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
            std::erase_if(clients,
                          [&](const cmio::ClientRef& c) { return c->clientID() == clientID; });
        });
    });
}

void InputNode::joinClockGroup(bool followerLinked) {
    if (followerLinked != inClockGroup_ && pwStream_ != nullptr) {
        inClockGroup_ = followerLinked;
        const spa_dict_item item =
            SPA_DICT_ITEM_INIT(PW_KEY_NODE_GROUP, followerLinked ? clockGroup : ownGroup);
        const spa_dict dict = SPA_DICT_INIT(&item, 1);
        pw_stream_update_properties(pwStream_, &dict);
    }
}

void InputNode::credit(std::optional<std::uint32_t> clientId) {
    const auto producer = clientId ? producers_.find(*clientId) : producers_.end();
    const std::optional<cmio::Uuid> credited =
        producer != producers_.end() && producer->second.client
            ? std::optional<cmio::Uuid>(producer->second.client->clientID())
            : std::nullopt;
    host::MutexLock guard(creditLock_);
    credited_ = credited;
}

void InputNode::onStateChanged(int oldState, int state, const char* error) {
    session_->assertLoopContext("InputNode::onStateChanged");
    (void)oldState;
    if (state == PW_STREAM_STATE_ERROR) {
        log::extensionLogger().log(log::Level::error, "PipeWire input node failed: %{public}s",
                                   {std::string_view(error != nullptr ? error : "unknown")});
    }
    if (!nodeId()) {
        const std::uint32_t id = pw_stream_get_node_id(pwStream_);
        if (id != SPA_ID_INVALID) {
            nodeId_.store(id);
            reconcile();
        }
    }
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    if (streaming == streaming_) {
        return;
    }
    streaming_ = streaming;
    if (streaming) {
        lane_.post([stream = stream_] { core::startStream(stream); });
    } else {
        lane_.post([stream = stream_] { core::stopStream(stream); });
    }
}

void InputNode::onBuffers(int change) {
    session_->assertLoopContext("InputNode::onBuffers");
    const int before = buffersHeld_.fetch_add(change);
    if (before == 0 && change > 0) {
        inputBuffers_.taken(linksIn());
        reconcile();
    } else if (before + change == 0) {
        inputBuffers_.dropped();
        reconcile();
    }
}

void InputNode::onParamChanged(std::uint32_t id, const spa_pod* param) {
    session_->assertLoopContext("InputNode::onParamChanged");
    if (id != SPA_PARAM_Format) {
        return;
    }
    formatAccepted_.store(false);
    if (param == nullptr) {
        return;
    }
    if (!negotiatedEntry(param, {format_})) {
        return;
    }
    formatAccepted_.store(true);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const auto frameBytes = static_cast<std::int32_t>(format_.frameBytes);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kWantedLinkBuffers, kMinLinkBuffers, kMaxLinkBuffers),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_CHOICE_RANGE_Int(frameBytes, frameBytes, INT32_MAX), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<std::int32_t>(sizeof(spa_meta_header)))));
    pw_stream_update_params(pwStream_, params, 2);
}

void InputNode::onProcess() {
    session_->assertDataThread();
    // Take every buffer waiting and read only the newest: the camera wants the latest picture.
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(pwStream_)) {
        if (newest != nullptr) {
            pw_stream_queue_buffer(pwStream_, newest);
        }
        newest = buffer;
    }
    if (newest != nullptr) {
        lastBufferAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
        readBuffer(newest);
    }
}

bool InputNode::readBuffer(pw_buffer* buffer) {
    const auto giveBack = [this, buffer] { pw_stream_queue_buffer(pwStream_, buffer); };
    // Held until the frame is read: the loop thread closes the input under it before it lets
    // the daemon free what the stream's buffers point at. Nothing of the buffer beyond the
    // stream's own record is touched before the credit is known.
    host::MutexLock guard(creditLock_);
    const std::optional<cmio::Uuid> credited = credited_;
    if (!credited) {
        unattributed_.fetch_add(1, std::memory_order_relaxed);
        giveBack();
        return false;
    }
    if (buffer->user_data == &shrunk_) {
        // Its memory went away once: the pages read as zeros now, and no frame of it is shown.
        shrunk_.fetch_add(1, std::memory_order_relaxed);
        giveBack();
        return false;
    }
    const std::optional<PictureRows> rows =
        formatAccepted_.load() ? checkBuffer(claimOf(buffer), format_.width, format_.height)
                               : std::nullopt;
    if (!rows) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        giveBack();
        return false;
    }
    PictureRead read = readPicture(buffer, *rows);
    guard.unlock();
    if (!read.intact) {
        buffer->user_data = &shrunk_;  // marked before it goes back
        giveBack();
        shrunk_.fetch_add(1, std::memory_order_relaxed);
        logShrunkOnce();
        return false;
    }
    giveBack();
    if (read.noPoolBuffer) {
        noPoolBuffer_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (read.converted) {
        framesConverted_.fetch_add(1, std::memory_order_relaxed);
    }
    // A pool that this frame did not need stays idle until the consumers change: the frames it
    // made for a moment between two consumers would otherwise stay mapped for good.
    for (media::PixelBufferPool* pool : {pool_.get(), nv12Pool_.get()}) {
        if (pool != nullptr && pool != read.drawnFrom) {
            pool->flush();
        }
    }
    media::SampleBufferRef sample = std::move(read.sample);
    if (!sample) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    framesRead_.fetch_add(1, std::memory_order_relaxed);
    consumeQueue_.push(*credited, std::move(sample));
    return true;
}

void InputNode::logShrunkOnce() {
    if (!loggedShrunk_.exchange(true, std::memory_order_relaxed)) {
        log::extensionLogger().log(
            log::Level::error,
            "Dropped an input frame: its producer took the memory away while it was read");
    }
}

InputNode::PictureRead InputNode::readPicture(const pw_buffer* buffer, const PictureRows& rows) {
    // Into an output buffer where the frame goes out as it is, else converted for NV12
    // consumers, else copied into the node's own pool. The producer may shrink its memory
    // while it is read: the read is guarded, and what it read then is dropped.
    PictureRead read;
    const auto* block = static_cast<const std::uint8_t*>(buffer->buffer->datas[0].data);
    const media::ForeignRead foreign(
        block + rows.offset, rows.stride * (format_.height - 1) + std::size_t{4} * format_.width);
    if (media::PixelBufferRef into =
            target_ ? target_(media::pixelformat::bgra, format_.width, format_.height) : nullptr) {
        read.sample = copyPicture(buffer, rows, std::move(into), description_, frameDuration_);
    } else if ((read.sample = convertForConsumers(buffer, rows, &read.drawnFrom))) {
        read.converted = true;
    } else if (media::PixelBufferRef own = pool_->createPixelBuffer()) {
        read.sample = copyPicture(buffer, rows, std::move(own), description_, frameDuration_);
        read.drawnFrom = pool_.get();
    } else {
        read.noPoolBuffer = true;
    }
    read.intact = foreign.intact();
    if (!read.intact) {
        read.sample.reset();
    }
    return read;
}

media::SampleBufferRef InputNode::convertForConsumers(const pw_buffer* buffer,
                                                      const PictureRows& rows,
                                                      const media::PixelBufferPool** drawnFrom) {
    if (!transfer_ || !nv12Pool_ || !consumersFormat_ ||
        consumersFormat_() != media::pixelformat::yuv420v) {
        return nullptr;
    }
    media::PixelBufferRef into =
        target_ ? target_(media::pixelformat::yuv420v, format_.width, format_.height) : nullptr;
    if (!into) {
        into = nv12Pool_->createPixelBuffer();
        *drawnFrom = nv12Pool_.get();
    }
    return into ? convertPicture(buffer, rows, std::move(into), nv12Description_, *transfer_,
                                 frameDuration_)
                : nullptr;
}

}  // namespace backends::pipewire
