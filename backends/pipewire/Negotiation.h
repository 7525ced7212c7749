#pragma once

#include "backends/HostNames.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/cmio/Objects.h"
#include "host/media/YCbCrMatrix.h"

struct spa_pod;
struct spa_pod_builder;

namespace backends::pipewire {

// One format entry of a node: one fixed pixel format, a fixed size and a fixed rate, and where
// its bytes lie in a buffer (one data block, planes back to back).
struct FormatEntry {
    std::size_t formatIndex = 0;    // the stream format it stands for
    std::uint32_t pixelFormat = 0;  // the host's code ('BGRA', '420v')
    std::uint32_t spaFormat = 0;    // enum spa_video_format
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rateNum = 0;  // frames per second as a fraction
    std::uint32_t rateDenom = 1;
    std::uint32_t stride = 0;  // of the first plane
    std::uint32_t frameBytes = 0;
    // Declared for YCbCr formats only.
    std::optional<media::YCbCrMatrix> matrix;
};

// The entries for a stream's formats, in index order; a format with a code PipeWire cannot
// carry, a size that is not positive or a frame duration that is not valid gets none (the
// others keep their own index).
std::vector<FormatEntry> formatEntries(const std::vector<cmio::StreamFormatRef>& formats,
                                       media::YCbCrMatrix ycbcrMatrix);

// The EnumFormat pod of one entry, built into the builder; nullptr when it does not fit.
const spa_pod* buildEnumFormat(spa_pod_builder* builder, const FormatEntry& entry);

// The Buffers pod for a negotiated entry: one data block of the entry's size and stride, in
// memory the node makes (a memfd), and a buffer count between the bounds.
const spa_pod* buildBuffers(spa_pod_builder* builder, const FormatEntry& entry,
                            std::uint32_t wanted, std::uint32_t atLeast, std::uint32_t atMost);

// Whether a consumer's EnumFormat pod takes the entry: raw video whose format and size admit the
// entry's (other properties are left to the negotiation). False for anything unparsable.
bool enumFormatTakes(const spa_pod* enumFormat, const FormatEntry& entry);

// The entry (its position in `entries`) a negotiated Format pod chose: same pixel format and
// size; none for another media type, an unparsable pod or a format that is not offered.
std::optional<std::size_t> negotiatedEntry(const spa_pod* format,
                                           const std::vector<FormatEntry>& entries);

}  // namespace backends::pipewire
