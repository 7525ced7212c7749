/*
 * Makes pixel buffers over memory of their own or of the caller's and gives access to their
 * planes. allocate computes a layout, creates shared memory for it and points each plane into that
 * memory; createWithPlanes and createLent take finished planes and hold their memory through
 * keepAlive_. Locking is a counter that makes nobody wait.
 */
#include "host/media/PixelBuffer.h"

#include <utility>

namespace host::media {

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::uint32_t pixelFormat, std::int64_t width,
                                                 std::int64_t height) {
    return allocate(pixelFormat, width, height);
}

std::unique_ptr<PixelBuffer> PixelBuffer::allocate(std::uint32_t pixelFormat, std::int64_t width,
                                                   std::int64_t height) {
    auto layout = planeLayoutFor(pixelFormat, width, height);
    if (!layout) {
        return nullptr;
    }
    auto memory = SharedMemory::create(layoutBytes(*layout), "travenly-pixels");
    if (!memory) {
        return nullptr;
    }
    std::vector<Plane> planes;
    planes.reserve(layout->size());
    for (const PlaneLayout& p : *layout) {
        // byteSize covers the row padding too: 5120 bytes a row and 720 rows give 3686400.
        planes.push_back(Plane{memory->data() + p.offset, p.bytesPerRow, p.width, p.height,
                               p.bytesPerRow * p.height});
    }
    // The planes already hold addresses inside the memory, so moving it into the buffer must leave
    // the mapping where it is.
    return std::make_unique<PixelBuffer>(pixelFormat, width, height, std::move(planes),
                                         std::move(memory), nullptr);
}

std::shared_ptr<PixelBuffer> PixelBuffer::createWithPlanes(std::uint32_t pixelFormat,
                                                           std::int64_t width, std::int64_t height,
                                                           std::vector<Plane> planes,
                                                           std::shared_ptr<void> keepAlive) {
    return std::make_shared<PixelBuffer>(pixelFormat, width, height, std::move(planes),
                                         std::nullopt, std::move(keepAlive));
}

std::shared_ptr<PixelBuffer> PixelBuffer::createLent(std::uint32_t pixelFormat, std::int64_t width,
                                                     std::int64_t height, std::vector<Plane> planes,
                                                     std::shared_ptr<BufferLoan> loan) {
    // Taken before the move below empties loan. The typed pointer is kept apart because keepAlive_
    // holds the loan as void; it stays valid as long as the buffer does.
    BufferLoan* record = loan.get();
    auto buffer = std::make_shared<PixelBuffer>(pixelFormat, width, height, std::move(planes),
                                                std::nullopt, std::move(loan));
    buffer->loan_ = record;
    return buffer;
}

PixelBuffer::PixelBuffer(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height,
                         std::vector<Plane> planes, std::optional<SharedMemory> memory,
                         std::shared_ptr<void> keepAlive)
    : pixelFormat_(pixelFormat),
      width_(width),
      height_(height),
      planes_(std::move(planes)),
      memory_(std::move(memory)),
      keepAlive_(std::move(keepAlive)) {}

// An index past the last plane gives null here and a stride of 0 below, whereas plane() does no
// range check.
std::uint8_t* PixelBuffer::baseAddressOfPlane(std::size_t index) const {
    return index < planes_.size() ? planes_[index].data : nullptr;
}

std::size_t PixelBuffer::bytesPerRowOfPlane(std::size_t index) const {
    return index < planes_.size() ? planes_[index].bytesPerRow : 0;
}

Status PixelBuffer::lockBaseAddress(std::uint32_t) {
    // Relaxed order suffices for a count, but it does not order pixel writes between threads;
    // holders need their own synchronization for that.
    lockCount_.fetch_add(1, std::memory_order_relaxed);
    return status::ok;
}

Status PixelBuffer::unlockBaseAddress(std::uint32_t) {
    // fetch_sub returns the count before the subtraction. An unlock at 0 sees 0, leaves -1, adds
    // the one back and fails; an unlock at 2 leaves 1 and succeeds.
    if (lockCount_.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        lockCount_.fetch_add(1, std::memory_order_relaxed);
        return status::invalidArgument;
    }
    return status::ok;
}

}  // namespace host::media
