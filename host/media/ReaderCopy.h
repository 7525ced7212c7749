#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host::media {

// Copies `rows` rows of `rowBytes` bytes into a frame that another thread or process reads
// next (a buffer PipeWire sends), with streaming stores where the processor has them: they
// neither fetch the destination's lines first nor leave them dirty in this core's cache, from
// where the reader would have to take them line by line. The stores are complete, in order,
// before the call returns. Rows must not overlap. Any thread.
void copyRowsForReader(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from,
                       std::size_t fromStride, std::size_t rowBytes, std::size_t rows);

using CopyRows = void (*)(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from,
                          std::size_t fromStride, std::size_t rowBytes, std::size_t rows);

// The versions of that copy this processor runs, the one copyRowsForReader uses first; the tests
// hold each to the same bytes.
struct ReaderCopyVersion {
    const char* name;
    CopyRows copy;
};
const std::vector<ReaderCopyVersion>& readerCopyVersions();

}  // namespace host::media
