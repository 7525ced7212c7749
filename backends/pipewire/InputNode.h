#pragma once

#include "backends/HostNames.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/pipewire/BufferCheck.h"
#include "backends/pipewire/InputBuffers.h"
#include "backends/pipewire/LinkPolicy.h"
#include "backends/pipewire/Negotiation.h"
#include "backends/pipewire/ProducerAuthorization.h"
#include "backends/pipewire/Registry.h"
#include "backends/pipewire/Session.h"
#include "host/cmio/Objects.h"
#include "host/cmio/Stream.h"
#include "host/core/ConsumeQueue.h"
#include "host/core/SourceCalls.h"
#include "host/media/FormatDescription.h"
#include "host/media/PixelBufferPool.h"
#include "host/media/SampleBuffer.h"
#include "host/media/YCbCrMatrix.h"
#include "host/transfer/PixelTransferSession.h"

struct pw_stream;
struct pw_stream_events;
struct pw_buffer;
struct spa_pod;
struct spa_dict;
struct spa_source;

namespace backends::pipewire {

class Session;

// The camera's input stream as a PipeWire node: "travenly-cam-input", a Video/Sink that accepts
// the input stream's BGRA format (1280 × 720 at 30/1) from producers (the companion app) linked
// to it.
//
// Each producer is one PipeWire client connection, known by its object.serial. A producer is
// authorized once, from what the server says about it, before anything of it is read: a refused
// one is logged once, its links to the input are removed, and no buffer reaches the camera while
// any of its links still stands. An authorized producer with an active link is one client of the
// input stream for as long as it stays linked; the client list changes on the call lane.
//
// Frames are read out of the PipeWire buffer at once and the PipeWire buffer goes straight back:
// copied into an output buffer (the target) when they can go out as they are; converted into a
// pooled NV12 frame when the consumers read NV12 (the picture the device's converter would make,
// a third of the memory of a copy, which the device then copies into the output as it stands);
// else copied into a pooled BGRA frame. The frame is pushed to the consume queue under the
// producer's client.
// One link into the input at a time: a later one is taken down and its producer linked again, in
// turn, once the input is free. The stream's buffers are read only while the link they came with
// is the one link into the input (InputBuffers), and each read holds the credit's lock, so a link
// made or gone at any moment never lets a read touch freed memory.
class InputNode {
  public:
    static constexpr const char* nodeName = "travenly-cam-input";

    // Where an app frame is copied, or converted, when it can go out as it is: a buffer of the
    // output node in the given pixel format and size (none when it cannot have one). Called on
    // PipeWire's data thread; must not block.
    using FrameTarget = std::function<media::PixelBufferRef(
        std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height)>;
    // The pixel format the consumers read now, 0 while none. Called on the data thread; must
    // not block.
    using ConsumersFormat = std::function<std::uint32_t()>;

    // Creates the node on the session, reading the stream's BGRA format. None when the stream
    // has none, or PipeWire refuses the stream. Any thread but
    // the loop's; takes the loop's lock. Frames go to `target`'s buffers where it gives one,
    // else to the node's own pools; while the consumers read NV12, converted with `matrix`.
    static std::unique_ptr<InputNode> create(
        Session& session, cmio::StreamRef stream, core::CallLane& lane, FrameTarget target = {},
        ConsumersFormat consumersFormat = {},
        media::YCbCrMatrix matrix = media::YCbCrMatrix::ituR601_4);

    // Removes the node; held consume requests complete with no buffer and the listed clients
    // leave the stream's list (on the lane). Any thread but the loop's; takes the loop's lock.
    ~InputNode();
    InputNode(const InputNode&) = delete;
    InputNode& operator=(const InputNode&) = delete;

    // The client's newest frame not yet handed out, or the request held until the next one.
    // Runs on the device queue; never blocks and takes no PipeWire lock.
    void consume(const cmio::ClientRef& client, cmio::ConsumeCompletion completion);

    // What became of the producers' buffers. Any thread.
    struct Counts {
        std::uint64_t framesRead = 0;       // copied or converted, pushed to the consume queue
        std::uint64_t framesConverted = 0;  // of those, converted to the consumers' NV12
        std::uint64_t malformed = 0;        // failed the buffer check, never read
        std::uint64_t unattributed = 0;     // no authorized producer to credit, never read
        std::uint64_t noPoolBuffer = 0;     // the pool was dry, never read
        std::uint64_t shrunk = 0;           // its memory went away while it was read: dropped
        // The link whose buffers the stream held went while another stayed: none of them read
        // again, every link taken down.
        std::uint64_t orphanedBuffers = 0;
        std::uint64_t refusedProducers = 0;
        std::uint32_t buffers = 0;  // the producer's link's buffers the stream has now
        // Frames of the node's own pools alive now, handed out or waiting.
        std::size_t bgraPoolFrames = 0;
        std::size_t nv12PoolFrames = 0;
    };
    Counts counts() const;

    // The node's PipeWire id once the server has it, else none. Any thread.
    std::optional<std::uint32_t> nodeId() const;

    struct Key {};
    InputNode(Key, Session& session, cmio::StreamRef stream, core::CallLane& lane,
              FormatEntry format, FrameTarget target, ConsumersFormat consumersFormat,
              media::YCbCrMatrix matrix);

  private:
    // What an object's listener calls back: the node, and the global it is on.
    struct Target {
        InputNode* node = nullptr;
        std::uint32_t id = 0;
    };
    // A bound global and the target of its listener, which outlives the listener: destroyed, the
    // object goes first; to let go of one early, reset `object` before `target`.
    struct Watched {
        std::unique_ptr<Target> target;
        BoundObject object;
        explicit operator bool() const { return static_cast<bool>(object); }
    };

    // A PipeWire client connection that owns a node linked to the input.
    struct Producer {
        std::uint64_t serial = 0;
        Watched proxy;                           // the client object, bound for the server's info
        std::optional<ProducerVerdict> verdict;  // none until the server's info arrives
        cmio::ClientRef client;                  // made when authorized; fixed from then on
        bool listed = false;                     // in the stream's client list (as last posted)
    };
    struct Node {
        std::uint64_t serial = 0;
        std::optional<std::uint32_t> clientId;  // none: the server's own node
        // Video producers only: bound for their info, to see whether they name the input as
        // their target without asking the session manager to link them (pipewiresink's
        // mode=provide); the input links those itself, once their producer is authorized.
        Watched proxy;
        std::string target;        // target.object (or the older node.target); empty: none
        bool autoconnect = false;  // node.autoconnect: the session manager links it
        bool driver = false;       // node.driver: it drives the graph with its frames
        std::uint32_t outputPorts = 0;
        // Whether it has finished setting up its output: linked only then (settledToLink).
        std::optional<std::chrono::steady_clock::time_point> portsSince;  // first seen with ports
        bool buffersAnnounced = false;  // an output port lists its buffer requirements
        BoundObject ownLink;   // the link the input made to it; the link goes with the proxy
        bool waiting = false;  // its link was taken down while another held the input: relinked
        bool yielded = false;  // it held the input and sent nothing: linked after the others
    };
    // An output port of a video producer's node, bound for its parameters.
    struct Port {
        std::uint32_t node = 0;
        Watched proxy;
    };
    struct Link {
        std::uint64_t serial = 0;
        std::uint32_t outputNode = 0;
        std::uint32_t inputNode = 0;
        std::unique_ptr<LinkWatch> watch;  // for its state
        int state = 0;                     // pw_link_state
        bool removing = false;
    };

    // The stream's listener, as PipeWire calls it.
    static const pw_stream_events& streamEvents();
    // Loop thread: registry and object events.
    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    // A node: known by id, and watched when it is a video producer's.
    void onNodeGlobal(std::uint32_t id, const spa_dict* props) REQUIRES(session_->loopContext);
    // A port: watched when it is an output of a watched node, for its buffer requirements.
    void onPortGlobal(std::uint32_t id, const spa_dict* props) REQUIRES(session_->loopContext);
    // Loop thread: the global bound into `into`, with `events` (its interface's table) calling
    // back here.
    void watch(Watched& into, std::uint32_t id, const char* type, std::uint32_t version,
               const void* events) REQUIRES(session_->loopContext);
    void onGlobalRemove(std::uint32_t id);
    void onClientInfo(std::uint32_t id, const spa_dict* props);
    // props: none when this event leaves them as they were; outputPorts is always current.
    void onNodeInfo(std::uint32_t id, const spa_dict* props, std::uint32_t outputPorts);
    // buffers: whether the port now lists a Buffers parameter.
    void onPortInfo(std::uint32_t id, bool buffers);
    void onLinkState(std::uint32_t id, int state);
    // Loop thread: stream events.
    void onStateChanged(int oldState, int state, const char* error);
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    // change: +1 as the stream takes a buffer, -1 as it lets one go.
    void onBuffers(int change);
    // Loop thread: the serials of the links into the input node now.
    std::vector<std::uint64_t> linksIn() const REQUIRES(session_->loopContext);
    // Loop thread: no frame is read from now on until reconcile credits a producer again; waits
    // for a read in progress.
    void closeInput();
    // Loop thread: connects the stream as the input node; a PipeWire result.
    int connectStream();
    // PipeWire's data thread: the producer's buffers. Never blocks beyond the two short locks
    // (the credit and the consume queue's) and allocates nothing once the pool is warm.
    void onProcess();

    // Loop thread: binds the client connection's object, for the server's verdict on it, unless
    // it is bound already.
    void bindClient(std::uint32_t clientId) REQUIRES(session_->loopContext);
    // Loop thread: asks the link policy (decideLinks) what to do now, and does it: refused
    // producers' links removed, one link into the input, the producers that name the input as
    // their target linked, the client list and the credited producer brought up to date. Its
    // steps follow.
    void reconcile();
    // What the node knows of the links into it, their nodes and their producers.
    LinkSnapshot snapshotLinks(std::uint32_t own) const REQUIRES(session_->loopContext);
    // Binds every link into the input, for its state.
    void watchLinksIn(std::uint32_t own) REQUIRES(session_->loopContext);
    void takeDown(const std::vector<LinkActions::TakeDown>& takeDowns)
        REQUIRES(session_->loopContext);
    // With no link left but buffers still held (freed with their link): the stream connects
    // afresh, as a new node.
    void reconnectWithoutBuffers() REQUIRES(session_->loopContext);
    // Links the first of these nodes that a link can be made to.
    void linkFirstOf(const std::vector<std::uint32_t>& candidates, std::uint32_t own)
        REQUIRES(session_->loopContext);
    // Reconciles again at wakeAt.
    void wakeAgainAt(std::chrono::steady_clock::time_point now,
                     std::optional<std::chrono::steady_clock::time_point> wakeAt)
        REQUIRES(session_->loopContext);
    // Logs, tells and unlinks refused producers.
    void refuse(const std::vector<LinkActions::Refusal>& refusals) REQUIRES(session_->loopContext);
    // Producers join or leave the stream's client list (on the lane).
    void changeClientList(const std::vector<std::pair<std::uint32_t, bool>>& changes)
        REQUIRES(session_->loopContext);
    void leaveClientList(const cmio::Uuid& clientID);
    // In the daemon's clock group while a producer that does not drive is linked.
    void joinClockGroup(bool followerLinked) REQUIRES(session_->loopContext);
    // Whose frames the data thread reads now.
    void credit(std::optional<std::uint32_t> clientId) REQUIRES(session_->loopContext);
    // Loop thread: names the refused producer node, and why, in the node's own properties, so
    // that the producer can tell its user rather than be linked and unlinked for good.
    void tellRefused(std::uint64_t nodeSerial, std::string_view reason)
        REQUIRES(session_->loopContext);
    // Loop thread: whether the node names the input as its target (by name, id or serial).
    bool targetsInput(const Node& node) const REQUIRES(session_->loopContext);
    // Data thread: copies or converts one buffer out, or drops it; true when it was read.
    bool readBuffer(pw_buffer* buffer) REQUIRES(session_->dataThread);
    // Data thread, under the credit's lock: the checked picture read out of the buffer, and what
    // it took.
    struct PictureRead {
        media::SampleBufferRef sample;                      // none when it could not be made
        const media::PixelBufferPool* drawnFrom = nullptr;  // the node's pool it came from
        bool converted = false;                             // to the consumers' NV12
        bool noPoolBuffer = false;                          // nowhere to read it into
        bool intact = true;  // the producer's memory stayed while it was read
    };
    PictureRead readPicture(const pw_buffer* buffer, const PictureRows& rows)
        REQUIRES(session_->dataThread, creditLock_);
    // Any thread: the first frame dropped for memory taken away while it was read is logged.
    void logShrunkOnce();
    // Data thread: the checked picture converted, while the consumers read NV12, into the
    // target's NV12 buffer or else a frame of the NV12 pool (*drawnFrom set to it); none
    // otherwise, or when neither has one.
    media::SampleBufferRef convertForConsumers(const pw_buffer* buffer, const PictureRows& rows,
                                               const media::PixelBufferPool** drawnFrom)
        REQUIRES(session_->dataThread);

    // Fixed after construction.
    Session* const session_;
    const cmio::StreamRef stream_;
    core::CallLane& lane_;
    const uid_t ownUid_;
    const FormatEntry format_;  // what the input reads
    const media::Time frameDuration_;
    const media::FormatDescriptionRef description_;
    const media::PixelBufferPoolRef pool_;
    const FrameTarget target_;
    const ConsumersFormat consumersFormat_;
    const media::FormatDescriptionRef nv12Description_;
    const media::PixelBufferPoolRef nv12Pool_;
    core::ConsumeQueue consumeQueue_;
    // Data thread only: converts frames for NV12 consumers with the camera host's matrix.
    const transfer::PixelTransferSessionRef transfer_;

    // Made in create(), destroyed in the destructor under the loop's lock.
    pw_stream* pwStream_ = nullptr;
    spa_hook streamHook_{};
    std::unique_ptr<Registry> registry_;
    spa_source* settleTimer_ = nullptr;  // on the loop: reconciles once a producer has settled

    // Loop thread only (or under the loop's lock). Keyed by the server's ids, which the events
    // name; each entry keeps the object.serial, and an id that comes back is a new entry.
    std::map<std::uint32_t, Producer> producers_ GUARDED_BY(session_->loopContext);
    std::map<std::uint32_t, Node> nodes_ GUARDED_BY(session_->loopContext);
    std::map<std::uint32_t, Link> links_ GUARDED_BY(session_->loopContext);
    std::map<std::uint32_t, Port> ports_ GUARDED_BY(session_->loopContext);
    // By node serial, for server-owned nodes: refused for want of a client, logged.
    std::map<std::uint64_t, bool> refusalsLogged_ GUARDED_BY(session_->loopContext);
    // What the node last said it refused.
    std::string refusedProducersProperty_ GUARDED_BY(session_->loopContext);
    bool streaming_ GUARDED_BY(session_->loopContext) = false;
    // node.group is the daemon's clock (reconcile).
    bool inClockGroup_ GUARDED_BY(session_->loopContext) = false;
    // The link that holds the input, as reconcile last saw.
    std::uint64_t holderSerial_ GUARDED_BY(session_->loopContext) = 0;
    // Whose memory the stream's buffers are.
    InputBuffers inputBuffers_ GUARDED_BY(session_->loopContext);
    std::chrono::steady_clock::time_point holderSince_ GUARDED_BY(session_->loopContext){};

    // Written on the data thread for each buffer it takes, read on the loop thread: when a
    // producer last sent (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> lastBufferAt_{0};

    // Guarded by creditLock_; written on the loop thread, read on the data thread, which holds
    // the lock for the whole of each read. Whose frames the input reads now: none while any
    // linked producer is undecided or refused, and none while the stream's buffers may not be
    // read (inputBuffers_).
    mutable host::Mutex creditLock_;
    std::optional<cmio::Uuid> credited_ GUARDED_BY(creditLock_);

    // Written on the loop thread when the format is negotiated, read on the data thread.
    std::atomic<bool> formatAccepted_{false};
    // Written on the loop thread, read by counts(): the stream's buffers now (add_buffer less
    // remove_buffer).
    std::atomic<int> buffersHeld_{0};

    std::atomic<std::uint32_t> nodeId_;
    std::atomic<std::uint64_t> framesRead_{0};
    std::atomic<std::uint64_t> framesConverted_{0};
    std::atomic<std::uint64_t> malformed_{0};
    std::atomic<std::uint64_t> unattributed_{0};
    std::atomic<std::uint64_t> noPoolBuffer_{0};
    std::atomic<std::uint64_t> shrunk_{0};
    std::atomic<std::uint64_t> orphanedBuffers_{0};
    std::atomic<bool> loggedShrunk_{false};
    std::atomic<std::uint64_t> refusedProducers_{0};
};

// What a PipeWire buffer's first data plane claims, for checkBuffer. Any thread.
BufferClaim claimOf(const pw_buffer* buffer);

// Copies a picture that checkBuffer accepted (4 × width bytes a row, the description's size) out
// of the buffer into `into`, as a sample one frame long with the buffer header's time when it
// has one, else an invalid time. None when `into` does not fit the description. Any thread;
// allocates nothing once the sample recycling is warm.
media::SampleBufferRef copyPicture(const pw_buffer* buffer, const PictureRows& rows,
                                   media::PixelBufferRef into,
                                   const media::FormatDescriptionRef& description,
                                   media::Time frameDuration);

// The same picture converted by `transfer` into `into` (of the description's format and size,
// the picture's size), as a sample with the same timing. None when `into` does not fit the
// description or the transfer fails. Any thread (one transfer session per thread); allocates
// only the picture's one-plane description once the sample recycling is warm.
media::SampleBufferRef convertPicture(const pw_buffer* buffer, const PictureRows& rows,
                                      media::PixelBufferRef into,
                                      const media::FormatDescriptionRef& description,
                                      transfer::PixelTransferSession& transfer,
                                      media::Time frameDuration);

}  // namespace backends::pipewire
