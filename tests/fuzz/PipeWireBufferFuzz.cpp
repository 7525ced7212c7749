// A PipeWire producer's buffer claim, every field of it, against the buffer check: a picture
// the check accepts is read in full, row by row, from a block of exactly the claimed mapped
// size that ends right before an inaccessible page, so a row outside the block faults.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/pipewire/BufferCheck.h"
#include "tests/conversion/TestFrames.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// Blocks above this are checked but not mapped: every input stays quick.
constexpr std::uint64_t kLargestMappedBlock = std::uint64_t{1} << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput in(data, size);
    host::pipewire::BufferClaim claim;
    const auto flags = in.read<std::uint8_t>();
    claim.mapped = (flags & 1) != 0;
    claim.corrupted = (flags & 2) != 0;
    // Mostly sizes a frame could have, sometimes any 64-bit value.
    claim.mappedSize = (flags & 4) != 0 ? in.read<std::uint64_t>() : in.read<std::uint32_t>();
    claim.chunkOffset = in.read<std::uint32_t>();
    claim.chunkSize = in.read<std::uint32_t>();
    claim.chunkStride = in.read<std::int32_t>();
    const std::uint32_t width =
        (flags & 8) != 0 ? in.read<std::uint32_t>() : in.read<std::uint16_t>();
    const std::uint32_t height =
        (flags & 8) != 0 ? in.read<std::uint32_t>() : in.read<std::uint16_t>();
    const auto rows = host::pipewire::checkBuffer(claim, width, height);
    if (!rows) {
        return 0;
    }
    if (!claim.mapped || claim.corrupted || width == 0 || height == 0) {
        std::abort();
    }
    if (claim.mappedSize > kLargestMappedBlock) {
        return 0;
    }
    const testframes::GuardedBytes block(static_cast<std::size_t>(claim.mappedSize));
    std::memset(block.data(), 0x33, block.size());
    // What a reader of the picture does: every byte of every row.
    const std::size_t rowBytes = std::size_t{4} * width;
    std::uint32_t sum = 0;
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* start = block.data() + rows->offset + row * rows->stride;
        for (std::size_t i = 0; i < rowBytes; i += 64) {
            sum += start[i];
        }
        sum += start[rowBytes - 1];
    }
    if (sum == 0) {
        std::abort();
    }
    return 0;
}
