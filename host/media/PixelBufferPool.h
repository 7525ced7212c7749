#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/media/PixelBuffer.h"

namespace host::media {

// Pixel-buffer attributes of a pool: every buffer it makes has this format and size.
struct PixelBufferAttributes {
    std::uint32_t pixelFormat = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Surface-backed (shared memory) buffers; the only kind this host makes.
    bool surfaceBacked = true;
    // Buffers alive at once, handed out or waiting; beyond it the pool refuses. None: no limit.
    std::optional<std::size_t> maximumBufferCount;
};

// A pool of equal buffers. A buffer whose last holder lets go returns to the pool and is handed
// out again, so a warm pool allocates nothing. Thread-safe: buffers may be taken on one thread
// and let go on another, also after the pool itself is gone.
class PixelBufferPool {
  public:
    // None, with status invalidArgument or invalidPixelFormat, when the attributes make no buffer.
    static std::shared_ptr<PixelBufferPool> create(const PixelBufferAttributes& attributes,
                                                   Status* status = nullptr);

    // A buffer of the pool's format and size, with undefined contents; none, with
    // wouldExceedAllocationThreshold or allocationFailed, when none can be had.
    PixelBufferRef createPixelBuffer(Status* status = nullptr);

    const PixelBufferAttributes& attributes() const { return attributes_; }

    // Lets the buffers waiting in the pool go, and their memory with them; buffers handed out
    // return to it as before. For a pool that falls idle for a while.
    void flush();

    // Buffers alive, handed out or waiting; flat once the pool is warm.
    std::size_t allocatedCount() const;

    struct State;
    explicit PixelBufferPool(const PixelBufferAttributes& attributes);

  private:
    // Fixed after construction.
    const PixelBufferAttributes attributes_;
    std::shared_ptr<State> state_;
};

// What a pool shares with the buffers it has handed out.
struct PixelBufferPool::State {
    std::mutex lock;
    // Guarded by lock.
    std::vector<std::unique_ptr<PixelBuffer>> free;
    std::size_t allocated = 0;
};

using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

}  // namespace host::media
