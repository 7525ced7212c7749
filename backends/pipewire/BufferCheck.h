#pragma once

#include "backends/HostNames.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace backends::pipewire {

// What a producer's buffer says about itself: the mapped block of its first data plane and the
// chunk the producer wrote there. Every field comes from the producer and is untrusted.
struct BufferClaim {
    bool mapped = false;           // the block is mapped into this process
    std::uint64_t mappedSize = 0;  // bytes readable from the start of the block
    std::uint32_t chunkOffset = 0;
    std::uint32_t chunkSize = 0;
    std::int32_t chunkStride = 0;  // 0: left to the format (pipewiresink leaves it so)
    bool corrupted = false;        // the chunk or header is flagged corrupted
};

// Where the picture's rows lie inside the block, once checked.
struct PictureRows {
    std::size_t offset = 0;  // of the top row, from the start of the block
    std::size_t stride = 0;  // bytes from one row to the next
};

// Checks a 4-byte-per-pixel picture of the negotiated size against the buffer's claim: the chunk
// inside the mapped block, a stride of at least 4 × width (4 × width when the producer gave 0),
// and a chunk of at least stride × height. None when any of it fails; then nothing of the buffer
// may be read. Pure; any thread.
std::optional<PictureRows> checkBuffer(const BufferClaim& claim, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace backends::pipewire
