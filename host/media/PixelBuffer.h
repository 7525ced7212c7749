#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/media/PixelFormat.h"
#include "host/media/SharedMemory.h"

namespace host::media {

// What a camera host keeps with a buffer it lends (for the device to draw a frame in, or for an
// app frame it reads into memory the camera sends): the buffer's own record, which comes back to
// the host with the buffer when the buffer is sent, and whose end tells it the buffer went
// unsent.
class BufferLoan {
  public:
    virtual ~BufferLoan() = default;
};

// An image in memory: a pixel format, a size and one plane (packed formats) or several
// (planar formats), each with its own rows and stride. Rows run top to bottom.
//
// The description (format, size, planes) is fixed after creation; the pixels are written by
// whoever holds the buffer between lock and unlock. A buffer is shared by shared_ptr; one from
// a pool goes back to the pool when its last holder lets go.
class PixelBuffer {
  public:
    struct Plane {
        std::uint8_t* data = nullptr;
        std::size_t bytesPerRow = 0;
        std::size_t width = 0;
        std::size_t height = 0;
        std::size_t byteSize = 0;  // bytes readable from data
    };

    enum LockFlags : std::uint32_t { readOnly = 1 };

    // A buffer in shared memory of its own; none for an unknown format or a bad size.
    static std::shared_ptr<PixelBuffer> create(std::uint32_t pixelFormat, std::int64_t width,
                                               std::int64_t height);

    // The same, owned by the caller alone (pools keep their buffers this way).
    static std::unique_ptr<PixelBuffer> allocate(std::uint32_t pixelFormat, std::int64_t width,
                                                 std::int64_t height);

    // Wraps memory that the caller describes, plane by plane, without checking that the planes
    // fit the format (a consumer of the buffer must check). keepAlive owns the memory.
    static std::shared_ptr<PixelBuffer> createWithPlanes(std::uint32_t pixelFormat,
                                                         std::int64_t width, std::int64_t height,
                                                         std::vector<Plane> planes,
                                                         std::shared_ptr<void> keepAlive);
    // The same for memory a camera host lends: the loan owns the memory and goes with the
    // buffer, so that the host knows the buffer again when it is sent (loan()).
    static std::shared_ptr<PixelBuffer> createLent(std::uint32_t pixelFormat, std::int64_t width,
                                                   std::int64_t height, std::vector<Plane> planes,
                                                   std::shared_ptr<BufferLoan> loan);

    PixelBuffer(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height,
                std::vector<Plane> planes, std::optional<SharedMemory> memory,
                std::shared_ptr<void> keepAlive);
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    std::uint32_t pixelFormat() const { return pixelFormat_; }
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    // Number of planes: 1 for packed formats, 2 for 420v and 420f.
    std::size_t planeCount() const { return planes_.size(); }
    const Plane& plane(std::size_t index) const { return planes_[index]; }

    // The first plane's top row and stride.
    std::uint8_t* baseAddress() const { return planes_.empty() ? nullptr : planes_[0].data; }
    std::size_t bytesPerRow() const { return planes_.empty() ? 0 : planes_[0].bytesPerRow; }
    std::uint8_t* baseAddressOfPlane(std::size_t index) const;
    std::size_t bytesPerRowOfPlane(std::size_t index) const;

    // The memory stays mapped; lock and unlock bracket access and are counted for checks.
    Status lockBaseAddress(std::uint32_t flags);
    Status unlockBaseAddress(std::uint32_t flags);
    bool isLocked() const { return lockCount_.load(std::memory_order_relaxed) > 0; }

    // The shared-memory file that backs the buffer, or -1 for wrapped memory.
    int sharedMemoryFd() const { return memory_ ? memory_->fd() : -1; }

    // The camera host's loan the buffer was made with (createLent), else none.
    BufferLoan* loan() const { return loan_; }

  private:
    // Fixed after construction.
    std::uint32_t pixelFormat_;
    std::int64_t width_;
    std::int64_t height_;
    std::vector<Plane> planes_;
    std::optional<SharedMemory> memory_;
    std::shared_ptr<void> keepAlive_;
    BufferLoan* loan_ = nullptr;  // owned by keepAlive_

    std::atomic<int> lockCount_{0};
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace host::media
