#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tools/travenly-cam-feed/FeedPolicy.h"
#include "tools/travenly-cam-feed/Frame.h"

namespace feed {

// The feed's end of the camera: a PipeWire video stream (BGRA 1280 x 720 at 30) linked to the
// camera's input node. The stream is made only while that node exists, targets it by its serial
// (so the session manager never links it elsewhere), and is made again when the node or PipeWire
// comes back. The stream can drive the graph from the frames it sends, so that nothing of it runs
// while it sends nothing; where the input follows a clock of its own, each of that clock's cycles
// touches only PipeWire's data thread.
//
// One pw_thread_loop runs the connection; every PipeWire call is made on it or under its lock.
class FeedOutput {
  public:
    // Called on the loop thread with the loop's lock held: must not block or call back in.
    using LinkHandler = std::function<void(Link)>;

    struct Settings {
        // node.name of the camera's input node.
        std::string inputNode = "travenly-cam-input";
        // Our application id (the product identifier), for the camera's producer check.
        std::string appId;
        LinkHandler changed;
        // The camera refused the feed, for the reason given; called once, like `changed`. The
        // feed is linked again and refused again for as long as it stays.
        std::function<void(std::string)> refused;
        // How long after losing PipeWire, or a failed stream, the next attempt is made.
        std::chrono::milliseconds retry{500};
    };

    // Starts the loop and the first connection attempt; null when no loop could be made.
    static std::unique_ptr<FeedOutput> start(Settings settings);
    ~FeedOutput();
    FeedOutput(const FeedOutput&) = delete;
    FeedOutput& operator=(const FeedOutput&) = delete;

    // Called on the source's streaming thread, never on the loop thread. Copies one BGRA
    // 1280 x 720 frame into a free buffer, lets the painter draw on the copy, stamps the header's
    // pts with ptsNs (host clock), queues it and runs one cycle of the graph, all under the loop
    // lock, since the loop thread unmaps a stream's buffers when its link or format goes. False,
    // and the frame dropped, when the stream is not linked or has no free buffer.
    bool send(const Frame& frame);

    std::uint64_t framesSent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }

    struct Connection;

  private:
    explicit FeedOutput(std::unique_ptr<Connection> connection);
    // With sendLock_ held: the frame copied into the buffer's memory (only what was painted over
    // it, when the buffer holds this still picture already), and painted on.
    void writeFrame(const Frame& frame, std::uint8_t* out);

    // Fixed after construction.
    const std::unique_ptr<Connection> connection_;
    // Serialises senders: one buffer is out of the stream at a time.
    std::mutex sendLock_;
    // Guarded by sendLock_: what each camera buffer holds, so that a still picture is copied
    // into it once and afterwards only what was painted over it is restored.
    struct Held {
        const std::uint8_t* buffer = nullptr;
        const std::uint8_t* source = nullptr;
        Rect painted;
    };
    std::array<Held, 16> held_{};
    std::uint64_t heldGeneration_ = 0;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace feed
