#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/media/PixelBuffer.h"
#include "host/transfer/PixelTransferSession.h"

struct SwsContext;

namespace host::transfer {

// libswscale contexts kept by what they convert, so that a steady stream reuses one. Holds a
// few; the least recently used goes when a new pair of formats or sizes needs room.
//
// Owned by one session and used on its thread.
class ScalerCache {
  public:
    explicit ScalerCache(std::size_t capacity);
    ~ScalerCache();
    ScalerCache(const ScalerCache&) = delete;
    ScalerCache& operator=(const ScalerCache&) = delete;

    // Converts buffers already checked to fit their formats. Status ok, invalidPixelFormat for
    // a format it has no mapping for, or transferFailed when libswscale refuses the pair.
    OSStatus scale(const PixelBuffer& source, PixelBuffer& destination, YCbCrMatrix matrix);

    std::size_t size() const { return entries.size(); }

  private:
    struct Key {
        std::uint32_t sourceFormat;
        std::int64_t sourceWidth;
        std::int64_t sourceHeight;
        std::uint32_t destinationFormat;
        std::int64_t destinationWidth;
        std::int64_t destinationHeight;
        YCbCrMatrix matrix;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct FreeContext {
        void operator()(SwsContext* context) const;
    };
    struct Entry {
        Key key;
        std::unique_ptr<SwsContext, FreeContext> context;
    };

    SwsContext* contextFor(const Key& key);

    // Fixed after construction.
    const std::size_t capacity;
    // Most recently used last.
    std::vector<Entry> entries;
};

}  // namespace host::transfer
