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
// Why a link whose producer node belongs to no client is refused.
constexpr std::string_view kNoClientConnection = "it belongs to no client connection";

// A producer that the input links itself gets its format the moment the link is made, so the
// link waits until the producer has finished setting up its output: until one of its output
// ports lists its buffer requirements, which pipewiresink does once its pool is active, or,
// for producers that announce them only after a format, until this long after its ports
// appeared. pipewiresink 0.3.65 deadlocks when its format arrives while its pool activates
// (the pool's lock and its loop's are taken in opposite orders), and then never sends a frame.
constexpr std::chrono::milliseconds producerSettleTime{250};
// A producer holding the input that sends nothing for this long gives it to one that waits.
constexpr std::chrono::milliseconds silentProducerYieldTime{1000};

std::int64_t numberOr(const std::optional<std::string>& text, std::int64_t fallback) {
    const std::optional<std::int64_t> value = text ? parseDecimal(*text) : std::nullopt;
    return value.value_or(fallback);
}

// The one format the input takes.
const spa_pod* buildFormat(spa_pod_builder* builder) {
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRA;
    info.size.width = InputNode::width;
    info.size.height = InputNode::height;
    info.framerate.num = 30;
    info.framerate.denom = 1;
    return spa_format_video_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

// A frame's timing: a 30th of a second, at the buffer header's time when it has one.
media::SampleTimingInfo timingOf(const spa_buffer* spa) {
    media::SampleTimingInfo timing;
    timing.duration = media::Time::make(1, 30);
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

// A listener on a PipeWire object, removed with it.
struct InputNode::Hook {
    spa_hook hook{};
    InputNode* node = nullptr;
    std::uint32_t id = 0;  // the global the listener is on
    Hook(InputNode* owner, std::uint32_t globalId) : node(owner), id(globalId) {}
    ~Hook() { spa_hook_remove(&hook); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
};

void InputNode::ProxyDeleter::operator()(pw_proxy* proxy) const {
    pw_proxy_destroy(proxy);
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
                                   const media::FormatDescriptionRef& description) {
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
                                                     timingOf(spa));
}

media::SampleBufferRef convertPicture(const pw_buffer* buffer, const PictureRows& rows,
                                      media::PixelBufferRef into,
                                      const media::FormatDescriptionRef& description,
                                      transfer::PixelTransferSession& transfer) {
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
                                                     timingOf(spa));
}

InputNode::InputNode(Key, Session& session, cmio::StreamRef stream, core::CallLane& lane,
                     FrameTarget target, ConsumersFormat consumersFormat, media::YCbCrMatrix matrix)
    : session_(&session),
      stream_(std::move(stream)),
      lane_(lane),
      ownUid_(getuid()),
      description_(media::VideoFormatDescription::create(media::pixelformat::bgra, width, height)),
      pool_(media::PixelBufferPool::create(media::PixelBufferAttributes{
          media::pixelformat::bgra, width, height, true, poolBuffers})),
      target_(std::move(target)),
      consumersFormat_(std::move(consumersFormat)),
      nv12Description_(
          media::VideoFormatDescription::create(media::pixelformat::yuv420v, width, height)),
      nv12Pool_(media::PixelBufferPool::create(media::PixelBufferAttributes{
          media::pixelformat::yuv420v, width, height, true, poolBuffers})),
      consumeQueue_(lane),
      transfer_(transferWith(matrix)),
      nodeId_(SPA_ID_INVALID) {}

std::unique_ptr<InputNode> InputNode::create(Session& session, cmio::StreamRef stream,
                                             core::CallLane& lane, FrameTarget target,
                                             ConsumersFormat consumersFormat,
                                             media::YCbCrMatrix matrix) {
    auto node = std::make_unique<InputNode>(Key{}, session, std::move(stream), lane,
                                            std::move(target), std::move(consumersFormat), matrix);
    if (!node->description_ || !node->pool_) {
        return nullptr;
    }
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                                  const char* error) {
            static_cast<Hook*>(data)->node->onStateChanged(old, state, error);
        };
        events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<Hook*>(data)->node->onParamChanged(id, param);
        };
        events.process = [](void* data) { static_cast<Hook*>(data)->node->onProcess(); };
        events.add_buffer = [](void* data, pw_buffer* buffer) {
            buffer->user_data = nullptr;  // the stream reuses its buffer records: no old mark
            static_cast<Hook*>(data)->node->onBuffers(+1);
        };
        events.remove_buffer = [](void* data, pw_buffer*) {
            static_cast<Hook*>(data)->node->onBuffers(-1);
        };
        return events;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type,
                           std::uint32_t, const spa_dict* props) {
            static_cast<Hook*>(data)->node->onGlobal(id, type, props);
        };
        events.global_remove = [](void* data, std::uint32_t id) {
            static_cast<Hook*>(data)->node->onGlobalRemove(id);
        };
        return events;
    }();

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
    node->streamHook_ = std::make_unique<Hook>(node.get(), 0);
    pw_stream_add_listener(node->pwStream_, &node->streamHook_->hook, &streamEvents,
                           node->streamHook_.get());

    node->registry_ = pw_core_get_registry(session.core(), PW_VERSION_REGISTRY, 0);
    if (node->registry_ == nullptr) {
        return nullptr;
    }
    node->registryHook_ = std::make_unique<Hook>(node.get(), 0);
    pw_registry_add_listener(node->registry_, &node->registryHook_->hook, &registryEvents,
                             node->registryHook_.get());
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
    const spa_pod* params[] = {buildFormat(&builder)};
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
        }
        registryHook_.reset();
        streamHook_.reset();
        if (settleTimer_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(session_->loop()), settleTimer_);
            settleTimer_ = nullptr;
        }
        for (auto& [id, port] : ports_) {
            port.hook.reset();
            port.proxy.reset();
        }
        for (auto& [id, link] : links_) {
            link.hook.reset();
            link.proxy.reset();
        }
        for (auto& [id, producer] : producers_) {
            producer.hook.reset();
            producer.proxy.reset();
        }
        for (auto& [id, node] : nodes_) {
            node.hook.reset();
            node.proxy.reset();
            node.ownLink.reset();
        }
        if (registry_ != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (pwStream_ != nullptr) {
            pw_stream_destroy(pwStream_);
            pwStream_ = nullptr;
        }
    }
    // The node is gone: its clients leave the list, as when they unlink.
    for (auto& [id, producer] : producers_) {
        if (producer.listed && producer.client) {
            lane_.post([stream = stream_, clientID = producer.client->clientID()] {
                core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
                    std::erase_if(clients, [&](const cmio::ClientRef& c) {
                        return c->clientID() == clientID;
                    });
                });
            });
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
        nodes_.erase(id);
        Node& node = nodes_[id];
        node.serial = serialProperty(props);
        node.clientId = idProperty(props, PW_KEY_CLIENT_ID);
        const char* mediaClass =
            props != nullptr ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
        if (mediaClass != nullptr && std::strcmp(mediaClass, "Stream/Output/Video") == 0 &&
            registry_ != nullptr) {
            static const pw_node_events nodeEvents = [] {
                pw_node_events events{};
                events.version = PW_VERSION_NODE_EVENTS;
                events.info = [](void* data, const pw_node_info* info) {
                    auto* hook = static_cast<Hook*>(data);
                    // Later events carry only what changed: an empty dictionary unless the
                    // properties did.
                    const bool propsChanged = (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0;
                    hook->node->onNodeInfo(hook->id, propsChanged ? info->props : nullptr,
                                           info->n_output_ports);
                };
                return events;
            }();
            node.proxy.reset(static_cast<pw_proxy*>(
                pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
            if (node.proxy) {
                node.hook = std::make_unique<Hook>(this, id);
                pw_node_add_listener(reinterpret_cast<pw_node*>(node.proxy.get()), &node.hook->hook,
                                     &nodeEvents, node.hook.get());
            }
        }
        reconcile();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const auto owner = idProperty(props, PW_KEY_NODE_ID);
        const char* direction =
            props != nullptr ? spa_dict_lookup(props, PW_KEY_PORT_DIRECTION) : nullptr;
        const auto node = owner ? nodes_.find(*owner) : nodes_.end();
        // Only the output ports of the video producers whose nodes are bound.
        if (node == nodes_.end() || !node->second.proxy || direction == nullptr ||
            std::strcmp(direction, "out") != 0 || registry_ == nullptr) {
            return;
        }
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
                auto* hook = static_cast<Hook*>(data);
                hook->node->onPortInfo(hook->id, buffers);
            };
            return events;
        }();
        ports_.erase(id);
        Port& port = ports_[id];
        port.node = *owner;
        port.proxy.reset(static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0)));
        if (port.proxy) {
            port.hook = std::make_unique<Hook>(this, id);
            pw_port_add_listener(reinterpret_cast<pw_port*>(port.proxy.get()), &port.hook->hook,
                                 &portEvents, port.hook.get());
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // Bound only once one of its nodes links to the input (producerOfLink).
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

void InputNode::onGlobalRemove(std::uint32_t id) {
    session_->assertLoopContext("InputNode::onGlobalRemove");
    // Ids are shared by every kind of object, so at most one of these holds it.
    const auto gone = links_.find(id);
    if (gone != links_.end()) {
        const auto output = nodes_.find(gone->second.outputNode);
        if (output != nodes_.end()) {
            output->second.ownLink.reset();  // its link is gone; it may be linked again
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
            const cmio::Uuid clientID = producer->second.client->clientID();
            consumeQueue_.removeClient(clientID);
            lane_.post([stream = stream_, clientID] {
                core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
                    std::erase_if(clients, [&](const cmio::ClientRef& c) {
                        return c->clientID() == clientID;
                    });
                });
            });
        }
        producers_.erase(producer);
    }
    reconcile();
}

InputNode::Producer* InputNode::producerOfLink(const Link& link) {
    const auto node = nodes_.find(link.outputNode);
    if (node == nodes_.end() || !node->second.clientId) {
        return nullptr;
    }
    const auto found = producers_.find(*node->second.clientId);
    if (found == producers_.end()) {
        return nullptr;
    }
    Producer& producer = found->second;
    if (!producer.proxy && registry_ != nullptr) {
        static const pw_client_events clientEvents = [] {
            pw_client_events events{};
            events.version = PW_VERSION_CLIENT_EVENTS;
            events.info = [](void* data, const pw_client_info* info) {
                auto* hook = static_cast<Hook*>(data);
                if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
                    hook->node->onClientInfo(hook->id, info->props);
                }
            };
            return events;
        }();
        const std::uint32_t clientId = found->first;
        producer.proxy.reset(static_cast<pw_proxy*>(
            pw_registry_bind(registry_, clientId, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
        if (producer.proxy) {
            producer.hook = std::make_unique<Hook>(this, clientId);
            pw_client_add_listener(reinterpret_cast<pw_client*>(producer.proxy.get()),
                                   &producer.hook->hook, &clientEvents, producer.hook.get());
        }
    }
    return &producer;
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

bool InputNode::yieldsToWaiting(const Link& holder, std::chrono::steady_clock::time_point now,
                                std::optional<std::chrono::steady_clock::time_point>* wakeAt) {
    const bool someoneWaits = std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
        return entry.first != holder.outputNode && entry.second.waiting && !entry.second.yielded;
    });
    if (!someoneWaits) {
        return false;
    }
    // Silent since it took the input, or since its last buffer, whichever came later.
    const auto lastSent = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastBufferAt_.load(std::memory_order_relaxed)));
    const auto silentSince = std::max(holderSince_, lastSent);
    const auto yieldAt = silentSince + silentProducerYieldTime;
    if (now < yieldAt) {
        if (!*wakeAt || yieldAt < **wakeAt) {
            *wakeAt = yieldAt;
        }
        return false;
    }
    const auto node = nodes_.find(holder.outputNode);
    if (node == nodes_.end() || !node->second.proxy) {
        return false;  // not a producer the input can link again later
    }
    node->second.yielded = true;
    log::extensionLogger().log(
        log::Level::standard,
        "Input producer (node %ld) sent nothing for a second: another producer takes the input",
        {static_cast<std::int64_t>(node->second.serial)});
    return true;
}

bool InputNode::settledToLink(const Node& node, std::chrono::steady_clock::time_point now,
                              std::optional<std::chrono::steady_clock::time_point>* wakeAt) const {
    if (node.buffersAnnounced) {
        return true;
    }
    if (!node.portsSince) {
        return false;  // its node info brings the ports
    }
    const auto settledAt = *node.portsSince + producerSettleTime;
    if (now >= settledAt) {
        return true;
    }
    if (!*wakeAt || settledAt < **wakeAt) {
        *wakeAt = settledAt;
    }
    return false;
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
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> wakeAt;
    const Link* holder = chooseHolder(*own, now, &wakeAt);
    const bool inputTaken = takeDownAllBut(*own, holder);
    if (!inputTaken && buffersHeld_ > 0) {
        reconnectWithoutBuffers();
        return;
    }
    if (!inputTaken) {
        linkNextProducer(*own, now, &wakeAt);
    }
    wakeAgainAt(now, wakeAt);
    const LinkReview review = reviewLinks(*own);
    listActiveProducers(review.active);
    joinClockGroup(review.followerLinked);
    credit(review);
}

const InputNode::Link* InputNode::chooseHolder(
    std::uint32_t own, std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point>* wakeAt) {
    // One link into the input at a time: only the buffers of the link they came with are read
    // (InputBuffers), so a later producer would stall. Later links are taken down and their
    // producers linked here, in turn, once the input is free again (all links gone, so the next
    // one brings buffers of its own). When the buffers' own link went while another stayed,
    // every link goes.
    const Link* holder = nullptr;
    if (!inputBuffers_.stale(linksIn())) {
        for (const auto& [linkId, link] : links_) {
            if (link.inputNode == own && !link.removing &&
                (holder == nullptr || link.serial < holder->serial)) {
                holder = &link;
            }
        }
    }
    if (holder == nullptr || holder->serial != holderSerial_) {
        holderSerial_ = holder != nullptr ? holder->serial : 0;
        holderSince_ = now;
    }
    // A holder that has sent nothing for a while yields to a producer waiting for the input: it
    // waits in turn, behind those that send.
    if (holder != nullptr && yieldsToWaiting(*holder, now, wakeAt)) {
        holder = nullptr;
    }
    return holder;
}

bool InputNode::takeDownAllBut(std::uint32_t own, const Link* holder) {
    bool inputTaken = false;
    for (auto& [linkId, link] : links_) {
        if (link.inputNode != own) {
            continue;
        }
        inputTaken = true;
        if (&link == holder || link.removing) {
            continue;
        }
        link.removing = true;
        const auto output = nodes_.find(link.outputNode);
        if (output != nodes_.end() && output->second.proxy) {
            output->second.waiting = true;
        }
        if (output != nodes_.end() && output->second.ownLink) {
            output->second.ownLink.reset();
        } else if (registry_ != nullptr) {
            pw_registry_destroy(registry_, linkId);
        }
    }
    for (const auto& [nodeId, node] : nodes_) {
        // A link asked for whose global has not come yet.
        inputTaken = inputTaken || node.ownLink != nullptr;
    }
    return inputTaken;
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

void InputNode::linkNextProducer(std::uint32_t own, std::chrono::steady_clock::time_point now,
                                 std::optional<std::chrono::steady_clock::time_point>* wakeAt) {
    // Producers that name the input as their target but leave linking to whoever reads them,
    // and those waiting for their turn: linked here once authorized and settled, and never
    // when refused. One that yielded for its silence comes last.
    std::vector<std::pair<std::uint32_t, Node*>> candidates;
    for (auto& [nodeId, node] : nodes_) {
        candidates.emplace_back(nodeId, &node);
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const auto& entry) { return !entry.second->yielded; });
    for (auto& [nodeId, nodePointer] : candidates) {
        Node& node = *nodePointer;
        if (node.ownLink || node.outputPorts == 0 || !node.clientId ||
            !(node.waiting || (!node.autoconnect && targetsInput(node)))) {
            continue;
        }
        // By value: clang 14 cannot capture a structured binding.
        const auto producerNode = nodeId;
        const bool linked = std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
            return entry.second.outputNode == producerNode && entry.second.inputNode == own;
        });
        const auto producer = producers_.find(*node.clientId);
        if (linked || producer == producers_.end()) {
            continue;
        }
        Link probe;
        probe.outputNode = nodeId;
        producerOfLink(probe);  // binds the client, for its verdict
        if (producer->second.verdict != ProducerVerdict::authorized ||
            !settledToLink(node, now, wakeAt)) {
            continue;
        }
        const std::string output = std::to_string(nodeId);
        const std::string input = std::to_string(own);
        const spa_dict_item items[] = {
            {PW_KEY_LINK_OUTPUT_NODE, output.c_str()},
            {PW_KEY_LINK_INPUT_NODE, input.c_str()},
            {PW_KEY_OBJECT_LINGER, "false"},
        };
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        node.ownLink.reset(static_cast<pw_proxy*>(pw_core_create_object(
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

InputNode::LinkReview InputNode::reviewLinks(std::uint32_t own) {
    static const pw_link_events linkEvents = [] {
        pw_link_events events{};
        events.version = PW_VERSION_LINK_EVENTS;
        events.info = [](void* data, const pw_link_info* info) {
            auto* hook = static_cast<Hook*>(data);
            if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) != 0) {
                hook->node->onLinkState(hook->id, info->state);
            }
        };
        return events;
    }();

    // Which producers have an active link, and which one linked first; any link whose producer
    // is undecided or refused keeps the input from reading at all.
    LinkReview review;
    std::uint64_t firstSerial = 0;
    for (auto& [linkId, link] : links_) {
        if (link.inputNode != own) {
            continue;
        }
        if (!link.removing) {
            const auto output = nodes_.find(link.outputNode);
            review.followerLinked =
                review.followerLinked || output == nodes_.end() || !output->second.driver;
        }
        if (!link.proxy && registry_ != nullptr) {
            link.proxy.reset(static_cast<pw_proxy*>(
                pw_registry_bind(registry_, linkId, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0)));
            if (link.proxy) {
                link.hook = std::make_unique<Hook>(this, linkId);
                pw_link_add_listener(reinterpret_cast<pw_link*>(link.proxy.get()), &link.hook->hook,
                                     &linkEvents, link.hook.get());
            }
        }
        Producer* producer = producerOfLink(link);
        const bool refused =
            producer == nullptr ||
            (producer->verdict && *producer->verdict != ProducerVerdict::authorized);
        if (refused) {
            review.blocked = true;
            const auto node = nodes_.find(link.outputNode);
            if (producer == nullptr) {
                const std::uint64_t nodeSerial = node != nodes_.end() ? node->second.serial : 0;
                if (node != nodes_.end() && !refusalsLogged_[nodeSerial]) {
                    refusalsLogged_[nodeSerial] = true;
                    refusedProducers_.fetch_add(1, std::memory_order_relaxed);
                    log::extensionLogger().log(
                        log::Level::error, "Refused input producer (node %ld): %{public}s",
                        {static_cast<std::int64_t>(nodeSerial), kNoClientConnection});
                }
                if (node == nodes_.end()) {
                    continue;  // its node is not known yet: wait for it, read nothing meanwhile
                }
            }
            if (node != nodes_.end()) {
                tellRefused(node->second.serial, producer == nullptr
                                                     ? kNoClientConnection
                                                     : verdictText(*producer->verdict));
            }
            if (!link.removing && registry_ != nullptr) {
                link.removing = true;
                pw_registry_destroy(registry_, linkId);
            }
            continue;
        }
        if (link.removing) {
            continue;  // taken down for a link that came first
        }
        if (!producer->verdict) {
            review.blocked = true;  // the server's info is on its way
            continue;
        }
        if (link.state == PW_LINK_STATE_ACTIVE) {
            review.active[*nodes_[link.outputNode].clientId] = true;
        }
        if (link.state >= PW_LINK_STATE_INIT &&
            (review.first == nullptr || link.serial < firstSerial)) {
            review.first = producer;
            firstSerial = link.serial;
        }
    }

    return review;
}

void InputNode::listActiveProducers(const std::map<std::uint32_t, bool>& active) {
    for (auto& [clientId, producer] : producers_) {
        const bool listed = producer.client && active.count(clientId) > 0;
        if (listed == producer.listed) {
            continue;
        }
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
            consumeQueue_.removeClient(client->clientID());
            lane_.post([stream = stream_, clientID = client->clientID()] {
                core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
                    std::erase_if(clients, [&](const cmio::ClientRef& c) {
                        return c->clientID() == clientID;
                    });
                });
            });
        }
    }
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

void InputNode::credit(const LinkReview& review) {
    const std::optional<cmio::Uuid> credited =
        (!review.blocked && review.first != nullptr && review.first->client &&
         inputBuffers_.readable(linksIn()))
            ? std::optional<cmio::Uuid>(review.first->client->clientID())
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
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || info.format != SPA_VIDEO_FORMAT_BGRA ||
        info.size.width != width || info.size.height != height) {
        return;
    }
    formatAccepted_.store(true);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const std::int32_t frameBytes = static_cast<std::int32_t>(width * height * 4);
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
        formatAccepted_.load() ? checkBuffer(claimOf(buffer), width, height) : std::nullopt;
    if (!rows) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        giveBack();
        return false;
    }
    // Into an output buffer where the frame goes out as it is, else converted for NV12
    // consumers, else copied into the node's own pool. The producer may shrink its memory
    // while it is read: the read is guarded, and what it read then is dropped.
    media::SampleBufferRef sample;
    const media::PixelBufferPool* drawnFrom = nullptr;
    bool converted = false;
    bool intact = true;
    {
        const auto* block = static_cast<const std::uint8_t*>(buffer->buffer->datas[0].data);
        const media::ForeignRead read(block + rows->offset,
                                      rows->stride * (height - 1) + std::size_t{4} * width);
        if (media::PixelBufferRef into = target_ ? target_(media::pixelformat::bgra) : nullptr) {
            sample = copyPicture(buffer, *rows, std::move(into), description_);
        } else if ((sample = convertForConsumers(buffer, *rows, &drawnFrom))) {
            converted = true;
        } else if (media::PixelBufferRef own = pool_->createPixelBuffer()) {
            sample = copyPicture(buffer, *rows, std::move(own), description_);
            drawnFrom = pool_.get();
        } else {
            noPoolBuffer_.fetch_add(1, std::memory_order_relaxed);
            giveBack();
            return false;
        }
        intact = read.intact();
    }
    guard.unlock();
    if (!intact) {
        buffer->user_data = &shrunk_;  // marked before it goes back
        giveBack();
        sample.reset();
        shrunk_.fetch_add(1, std::memory_order_relaxed);
        if (!loggedShrunk_.exchange(true, std::memory_order_relaxed)) {
            log::extensionLogger().log(
                log::Level::error,
                "Dropped an input frame: its producer took the memory away while it was "
                "read");
        }
        return false;
    }
    giveBack();
    if (converted) {
        framesConverted_.fetch_add(1, std::memory_order_relaxed);
    }
    // A pool that this frame did not need stays idle until the consumers change: the frames it
    // made for a moment between two consumers would otherwise stay mapped for good.
    for (media::PixelBufferPool* pool : {pool_.get(), nv12Pool_.get()}) {
        if (pool != nullptr && pool != drawnFrom) {
            pool->flush();
        }
    }
    if (!sample) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    framesRead_.fetch_add(1, std::memory_order_relaxed);
    consumeQueue_.push(*credited, std::move(sample));
    return true;
}

media::SampleBufferRef InputNode::convertForConsumers(const pw_buffer* buffer,
                                                      const PictureRows& rows,
                                                      const media::PixelBufferPool** drawnFrom) {
    if (!transfer_ || !nv12Pool_ || !consumersFormat_ ||
        consumersFormat_() != media::pixelformat::yuv420v) {
        return nullptr;
    }
    media::PixelBufferRef into = target_ ? target_(media::pixelformat::yuv420v) : nullptr;
    if (!into) {
        into = nv12Pool_->createPixelBuffer();
        *drawnFrom = nv12Pool_.get();
    }
    return into ? convertPicture(buffer, rows, std::move(into), nv12Description_, *transfer_)
                : nullptr;
}

}  // namespace backends::pipewire
