#pragma once

#include "backends/HostNames.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spa/utils/hook.h>

#include "backends/pipewire/Negotiation.h"
#include "backends/pipewire/OutputBuffers.h"
#include "backends/pipewire/Registry.h"
#include "backends/pipewire/Session.h"
#include "host/Result.h"
#include "host/cmio/Objects.h"
#include "host/cmio/Stream.h"
#include "host/core/SourceCalls.h"
#include "host/media/PixelBuffer.h"
#include "host/media/SampleBuffer.h"

struct pw_stream;
struct pw_stream_events;
struct pw_buffer;
struct pw_link_info;
struct spa_dict;
struct spa_pod;
struct spa_io_buffers;

namespace backends::pipewire {

// What the node tells PipeWire about itself.
struct NodeIdentity {
    std::string nodeName;     // stable: browsers derive the device id from it
    std::string description;  // the label applications list
    std::string mediaName;
    std::string deviceID;
    std::string model;
    std::string manufacturer;
};

// The output stream as a PipeWire node: a "Video/Source" with the role "Camera" that offers each
// of the stream's formats as an entry of its own and drives the graph from the frames it sends.
//
// Each link from it to a consumer that becomes active is one start of the output stream, each that
// stops being active or goes away one stop, posted on the call lane with the negotiated format
// (set before the start). Consumers are told apart by the links' object.serial.
class OutputNode {
  public:
    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t sentLent = 0;         // of them, sent in the buffer lent for it: no copy
        std::uint64_t droppedNoBuffer = 0;  // every buffer was with the consumers
        std::uint64_t droppedMismatch = 0;  // not the negotiated format or size
        std::uint32_t consumers = 0;        // active links
        std::uint32_t buffers = 0;          // buffers the node has now
        std::uint32_t buffersFilled = 0;    // of them, those frames were written into
        std::uint64_t staleReturns = 0;     // handed back a second time by the stream: ignored
    };

    // Makes the node and waits until PipeWire has registered it; why not, on failure. Any
    // thread but the loop's; `lane` outlives the node.
    static host::Result<std::unique_ptr<OutputNode>> create(Session& session,
                                                            cmio::StreamRef stream,
                                                            core::CallLane& lane,
                                                            media::YCbCrMatrix ycbcrMatrix,
                                                            const NodeIdentity& identity);

    // Removes the node. Any thread but the loop's; takes the loop's lock.
    ~OutputNode();
    OutputNode(const OutputNode&) = delete;
    OutputNode& operator=(const OutputNode&) = delete;

    // Called on the device queue at frame rate, before the frame is drawn. A free buffer of the
    // node, its data block wrapped as a pixel buffer of the negotiated format (planes back to
    // back at the negotiated stride), for the device to fill with no lock held and send with
    // sendSampleBuffer. Dropped and counted, never blocking: no free buffer, another format
    // or size than the negotiated one, a loan still out. Dropped uncounted while nobody reads.
    // A loan let go unsent keeps its buffer for the next one. Takes the loop lock only to
    // dequeue.
    cmio::OutputBufferLoan lendOutputBuffer(std::uint32_t pixelFormat, std::int64_t width,
                                            std::int64_t height);

    // The pixel format a consumer reads the node in now; 0 while none reads it. Any thread.
    std::uint32_t consumersPixelFormat() const;

    // Called on PipeWire's data thread by the input node, for each app frame it reads: a free
    // buffer of the node to copy (or convert) the frame into, so that the frame, forwarded as it
    // is, goes out with no second copy (sendSampleBuffer knows it). None while nobody reads, for
    // another format or size than the negotiated one, or when the device queue has taken back no
    // free buffer yet. The buffer comes back when the image goes unsent; its memory stays the
    // image's even when PipeWire takes the buffer back. Takes no loop lock.
    media::PixelBufferRef lendForAppFrame(std::uint32_t pixelFormat, std::int64_t width,
                                          std::int64_t height);

    // Called on the device queue at frame rate. A sample of the buffer lent last, or of an app
    // frame copied into a buffer lent for it, is queued as it is; any other is copied into a
    // free buffer. Never blocks: with no free buffer, or a
    // sample that is not the negotiated format and size, the frame is dropped and counted.
    // Takes the loop lock only to dequeue and to queue, never while copying.
    void sendSampleBuffer(const media::SampleBufferRef& sample, std::uint32_t discontinuity,
                          std::uint64_t hostTimeNs);

    // Any thread.
    Counts counts() const;
    // The node's object.serial, as consumers target it; 0 before it is known. Any thread.
    std::uint64_t serial() const { return serial_.load(std::memory_order_acquire); }

    struct Key {};
    OutputNode(Key, Session& session, cmio::StreamRef stream, core::CallLane& lane,
               std::vector<FormatEntry> entries);

    // The node's buffers as frames take them (free, lent, being filled) and the memory behind
    // each, shared with the pixel buffers lent, which may outlive the node.
    using Filling = OutputBuffers<pw_buffer*>;

  private:
    struct Link;
    struct Listeners;

    // Loop's lock held, in create(): makes, connects and watches the stream, until PipeWire has
    // registered the node.
    host::Result<void> publish(const NodeIdentity& identity) REQUIRES(session_.loopContext);
    host::Result<void> waitUntilRegistered() REQUIRES(session_.loopContext);
    // The node's listeners of its stream, as PipeWire calls them.
    static const pw_stream_events& streamEvents();
    // Loop thread: stream, registry and link events.
    void onStateChanged(int oldState, int state, const char* error);
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    // Gives the buffer memory of the node's own, which frames drawn into it keep mapped.
    void onAddBuffer(pw_buffer* buffer);
    void onRemoveBuffer(pw_buffer* buffer);
    void onIoChanged(std::uint32_t id, void* area, std::uint32_t size);
    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(std::uint32_t id);
    void onLinkInfo(Link& link, const pw_link_info& info);
    // Loop thread: while another consumer reads, asks the new link's input port which formats
    // it takes; the answer, once the port has given them all.
    void askWhatItTakes(Link& link, const spa_dict* props) REQUIRES(session_.loopContext);
    void onPortAnswered(Link& link);
    // Loop thread: binds the link's consumer node, to learn whether it is the V4L2 wrapper; and
    // how long a buffer then waits before it is filled again (settleFrames_).
    void watchConsumerNode(Link& link, const spa_dict* props) REQUIRES(session_.loopContext);
    void updateSettle() REQUIRES(session_.loopContext);
    // Loop thread: the link starts or stops counting as a consumer.
    void setLinkActive(Link& link, bool active) REQUIRES(session_.loopContext);
    void dropLink(std::uint64_t serial) REQUIRES(session_.loopContext);
    // Loop thread, after a link went away: has PipeWire take the node's buffers back and make
    // new ones (by suspending the node) when no link is left or those left are starved.
    void renewBuffersAfterDeparture() REQUIRES(session_.loopContext);
    // Loop thread: the parameters that follow from the negotiated entry (buffers, header).
    void updateBufferParams(const FormatEntry& entry) REQUIRES(session_.loopContext);

    // Any thread: the negotiated entry while a consumer reads the node, else none.
    const FormatEntry* readEntry() const;
    // Any thread: how many buffers frames go round while consumers give them back in time.
    std::size_t ringSize() const;
    // Device queue: no free buffer for this frame. After a second of it, with the loop's lock,
    // unlinks the consumer that holds them (unlinkHog), once another consumer is linked.
    void noteOutOfBuffers(std::uint64_t nowNs) REQUIRES(deviceQueue_);
    // Loop thread or the loop's lock: removes the link of the consumer taken to hold every
    // buffer since `starvedSinceNs`, when other consumers are linked.
    void unlinkHog(std::uint64_t starvedSinceNs);
    // Device queue: a free buffer for one frame (the spare first, then round a small ring),
    // marked as the one being filled, with its memory, the buffers' generation when it was
    // taken and its loan's number (0 for a copy); a null buffer, counted, when a loan is still
    // out or none is free. Takes the loop lock.
    struct Taken {
        pw_buffer* buffer = nullptr;
        std::shared_ptr<media::SharedMemory> memory;
        std::uint64_t generation = 0;
        std::uint64_t loan = 0;
    };
    Taken takeBuffer(bool asLoan) REQUIRES(deviceQueue_);
    // Device queue, with the loop's lock held: the buffers consumers gave back go to the free
    // ones, and those the ring refused are counted.
    void takeReturnedBuffers() REQUIRES(session_.loopContext, filling_->lock);
    // Device queue: the buffer's chunk and header for a frame filled (or not), then the buffer
    // queued unless the stream has taken buffers back since `generation`; counts the outcome.
    // `loan` is the loan's number, 0 for a copy or an app frame.
    void finishAndQueue(pw_buffer* buffer, const FormatEntry& entry, bool filled, bool lent,
                        std::uint64_t generation, std::uint64_t loan, std::uint32_t discontinuity,
                        std::uint64_t hostTimeNs) REQUIRES(deviceQueue_);

    // Fixed after construction.
    Session& session_;
    const cmio::StreamRef stream_;
    core::CallLane& lane_;
    const std::vector<FormatEntry> entries_;

    // Made in create() under the loop's lock, destroyed in the destructor under it; used on the
    // loop thread or with the loop's lock held.
    pw_stream* pwStream_ GUARDED_BY(session_.loopContext) = nullptr;
    std::unique_ptr<Registry> registry_ GUARDED_BY(session_.loopContext);
    BoundObject ownNode_ GUARDED_BY(session_.loopContext);  // to suspend it when idle
    std::unique_ptr<Listeners> listeners_ GUARDED_BY(session_.loopContext);
    // The port's buffer io area while the stream has one.
    spa_io_buffers* buffersIo_ GUARDED_BY(session_.loopContext) = nullptr;

    // Loop thread only.
    std::map<std::uint64_t, std::unique_ptr<Link>> links_  // by object.serial, never by id
        GUARDED_BY(session_.loopContext);
    std::uint32_t nodeId_ GUARDED_BY(session_.loopContext) = 0xffffffffu;
    int state_ GUARDED_BY(session_.loopContext) = 0;  // enum pw_stream_state
    std::string stateError_ GUARDED_BY(session_.loopContext);

    // Written on the loop thread, read on the device queue and by counts().
    std::atomic<int> negotiated_{-1};  // position in entries_, -1 while none
    std::atomic<std::uint32_t> activeLinks_{0};
    std::atomic<std::uint32_t> bufferCount_{0};
    std::atomic<std::uint64_t> serial_{0};
    // Frames queued before a buffer that came back is filled again.
    std::atomic<std::uint64_t> settleFrames_{1};

    // Written on the device queue, read by counts().
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> sentLent_{0};
    std::atomic<std::uint64_t> droppedNoBuffer_{0};
    std::atomic<std::uint64_t> droppedMismatch_{0};
    std::atomic<std::uint64_t> staleReturns_{0};
    std::atomic<bool> starved_{false};  // the last frame found no free buffer

    // The node's buffers as frames take them: which are free, lent or being filled, and the
    // memory behind each. Shared with the pixel buffers lent, which may outlive the node.
    // Fixed after construction; its fields are guarded by its own lock, taken after the loop's
    // lock where both are held.
    const std::shared_ptr<Filling> filling_;

    // Device queue only: its calls (lendOutputBuffer, sendSampleBuffer) come one at a time,
    // checked in the sanitizer trees.
    const host::SerialUse deviceQueue_;
    std::uint64_t outOfBuffersSinceNs_ GUARDED_BY(deviceQueue_) = 0;  // 0 while buffers are there
    bool loggedOutOfBuffers_ GUARDED_BY(deviceQueue_) = false;
    std::uint64_t sequence_ GUARDED_BY(deviceQueue_) = 0;
    // The number of the loan out now and not sent yet, 0 while none; its buffer comes back
    // with the image lent (in the image's loan).
    std::uint64_t lentNumber_ GUARDED_BY(deviceQueue_) = 0;
};

}  // namespace backends::pipewire
