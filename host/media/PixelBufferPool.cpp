/*
 * Hands out equal pixel buffers and takes them back through the deleter of the shared_ptr.
 * createPixelBuffer prefers a waiting buffer and allocates when there is none and the limit
 * permits; ReturnToPool later puts the buffer on the free list. Both work on State under its lock,
 * and allocated counts handed-out and waiting buffers alike, so a return does not change it.
 */
#include "host/media/PixelBufferPool.h"

#include "host/media/Recycling.h"

namespace host::media {
namespace {

// Returns a handed-out buffer to its pool, or frees it when the pool is gone.
struct ReturnToPool {
    // Weak, so that buffers still in use do not keep the state, and the buffers waiting in it,
    // alive after the pool is gone.
    std::weak_ptr<PixelBufferPool::State> pool;

    void operator()(PixelBuffer* buffer) const {
        // Owned before the pool is looked up: if lock() finds no state, the buffer is freed on
        // leaving.
        std::unique_ptr<PixelBuffer> owned(buffer);
        if (auto state = pool.lock()) {
            std::lock_guard guard(state->lock);
            state->free.push_back(std::move(owned));
        }
    }
};

}  // namespace

PixelBufferPool::PixelBufferPool(const PixelBufferAttributes& attributes)
    : attributes_(attributes), state_(std::make_shared<State>()) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(const PixelBufferAttributes& attributes,
                                                         Status* status) {
    auto report = [status](Status s) {
        if (status != nullptr) {
            *status = s;
        }
    };
    if (attributes.width <= 0 || attributes.height <= 0) {
        report(status::invalidArgument);
        return nullptr;
    }
    // The layout is computed just to test the format. The size was checked first, so a failure
    // here is reported as a bad format.
    if (!planeLayoutFor(attributes.pixelFormat, attributes.width, attributes.height)) {
        report(status::invalidPixelFormat);
        return nullptr;
    }
    report(status::ok);
    return std::make_shared<PixelBufferPool>(attributes);
}

PixelBufferRef PixelBufferPool::createPixelBuffer(Status* status) {
    auto report = [status](Status s) {
        if (status != nullptr) {
            *status = s;
        }
    };
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->free.empty()) {
            // The buffer returned last goes out first, with its old pixels still in it.
            buffer = std::move(state_->free.back());
            state_->free.pop_back();
        } else if (attributes_.maximumBufferCount &&
                   state_->allocated >= *attributes_.maximumBufferCount) {
            report(status::wouldExceedAllocationThreshold);
            return nullptr;
        } else {
            ++state_->allocated;  // reserved here so that racing takers respect the limit
        }
    }
    if (!buffer) {
        buffer =
            PixelBuffer::allocate(attributes_.pixelFormat, attributes_.width, attributes_.height);
        if (!buffer) {
            // Gives back the place reserved above; otherwise each failed allocation would use up
            // one of the limit for good.
            std::lock_guard guard(state_->lock);
            --state_->allocated;
            report(status::allocationFailed);
            return nullptr;
        }
    }
    report(status::ok);
    // Each handout gets a new control block around the same buffer. If creating it throws,
    // shared_ptr runs the deleter, so the buffer still returns to the pool.
    return PixelBufferRef(buffer.release(), ReturnToPool{state_},
                          RecyclingAllocator<PixelBuffer>{});
}

void PixelBufferPool::flush() {
    std::vector<std::unique_ptr<PixelBuffer>> waiting;
    {
        std::lock_guard guard(state_->lock);
        waiting.swap(state_->free);
        // Buffers in use stay counted: with 5 allocated and 2 waiting, 3 remain.
        state_->allocated -= waiting.size();
    }
    // Unmapped here, outside the lock.
}

std::size_t PixelBufferPool::allocatedCount() const {
    std::lock_guard guard(state_->lock);
    return state_->allocated;
}

}  // namespace host::media
