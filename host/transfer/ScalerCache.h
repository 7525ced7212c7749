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
    // libswscale reads and writes a little past a row's end; a buffer that does not own that
    // slack after its last row goes through a padded copy, so no byte outside it is touched.
    media::Status scale(const media::PixelBuffer& source, media::PixelBuffer& destination,
                        media::YCbCrMatrix matrix);

    std::size_t size() const { return entries.size(); }

    // Memory for the padded copy of a buffer that ends where its last row does. Grows, never
    // shrinks, so a steady stream allocates nothing.
    class Scratch {
      public:
        // False when the memory cannot grow to `bytes`.
        bool reserve(std::size_t bytes);
        std::uint8_t* data() const { return bytes_.get(); }

      private:
        std::unique_ptr<std::uint8_t[]> bytes_;
        std::size_t size_ = 0;
    };

  private:
    struct Key {
        std::uint32_t sourceFormat;
        std::int64_t sourceWidth;
        std::int64_t sourceHeight;
        std::uint32_t destinationFormat;
        std::int64_t destinationWidth;
        std::int64_t destinationHeight;
        media::YCbCrMatrix matrix;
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
    Scratch sourceScratch;
    Scratch destinationScratch;
};

}  // namespace host::transfer
