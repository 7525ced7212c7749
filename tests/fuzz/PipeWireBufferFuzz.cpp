// A producer's PipeWire buffer, as the input node reads it: any chunk offset, size, stride and
// flags, any header, a mapped block of any size ending right before an inaccessible page, and
// any picture size. A buffer the check accepts is read row by row as the node copies it; no
// byte outside the block may be touched, and a refused one is never read.
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "host/pipewire/BufferCheck.h"
#include "host/pipewire/InputNode.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/support/TestFrames.h"

namespace {

using testsupport::FuzzInput;

// The block stays within this, so that every input is quick; it holds a 1280 x 720 frame.
constexpr std::uint32_t kMaximumBlock = std::uint32_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto flags = in.read<std::uint8_t>();
    const bool fullSize = (flags & 4) != 0;
    const std::uint32_t width = fullSize ? 1280 : in.read<std::uint16_t>() % 1300;
    const std::uint32_t height = fullSize ? 720 : in.read<std::uint16_t>() % 800;
    const std::uint32_t blockSize = in.read<std::uint32_t>() % (kMaximumBlock + 1);

    spa_chunk chunk{};
    chunk.offset = in.read<std::uint32_t>();
    chunk.size = in.read<std::uint32_t>();
    chunk.stride = in.read<std::int32_t>();
    chunk.flags = in.read<std::int32_t>();
    spa_meta_header header{};
    header.flags = in.read<std::uint32_t>();
    header.pts = in.read<std::int64_t>();

    testsupport::GuardedBytes block(blockSize);
    spa_data plane{};
    plane.type = SPA_DATA_MemFd;
    plane.fd = -1;
    plane.maxsize = blockSize;
    plane.data = (flags & 1) != 0 ? block.data() : nullptr;
    plane.chunk = &chunk;
    spa_meta meta{SPA_META_Header, sizeof header, &header};
    spa_buffer buffer{};
    buffer.n_metas = (flags & 2) != 0 ? 1 : 0;
    buffer.metas = &meta;
    buffer.n_datas = 1;
    buffer.datas = &plane;
    pw_buffer pwBuffer{};
    pwBuffer.buffer = &buffer;

    const std::optional<host::pipewire::PictureRows> rows =
        host::pipewire::checkBuffer(host::pipewire::claimOf(&pwBuffer), width, height);
    if (!rows) {
        return 0;
    }
    // What the node copies: every row's 4 x width bytes, from the offset on, a stride apart.
    if (rows->stride < std::size_t{4} * width ||
        rows->offset + rows->stride * (height - 1) + std::size_t{4} * width > blockSize) {
        std::abort();
    }
    const auto* base = static_cast<const std::uint8_t*>(plane.data) + rows->offset;
    unsigned sum = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = base + rows->stride * y;
        sum += row[0] + row[std::size_t{4} * width - 1];
    }
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
