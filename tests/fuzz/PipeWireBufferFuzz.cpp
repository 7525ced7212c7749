// A producer's PipeWire buffer, as the input node reads it: any chunk offset, size, stride and
// flags, any header, a mapped block of any size ending right before an inaccessible page, and
// any picture size. A buffer the check accepts is read row by row as the node copies it; no
// byte outside the block may be touched, and a refused one is never read.
// With flag 8 the block is the producer's own memfd, whose file may be shorter than the block
// (any size, as if it truncated it): the read goes under the node's guard, must survive, and
// must be reported broken exactly when it touched a page past the file's end.
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "backends/pipewire/BufferCheck.h"
#include "backends/pipewire/InputNode.h"
#include "host/media/ForeignRead.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/support/TestFrames.h"

namespace {

using testsupport::FuzzInput;

// The block stays within this, so that every input is quick; it holds a 1280 x 720 frame.
constexpr std::uint32_t kMaximumBlock = std::uint32_t{1} << 22;

// A memfd of `fileBytes` mapped over `blockBytes`, as a producer's block is mapped here.
class ProducerMemory {
  public:
    ProducerMemory(std::size_t blockBytes, std::size_t fileBytes) : bytes_(blockBytes) {
        fd_ = memfd_create("fuzz-producer", MFD_CLOEXEC);
        if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(blockBytes)) != 0) {
            std::abort();
        }
        void* map = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (map == MAP_FAILED) {
            std::abort();
        }
        data_ = static_cast<std::uint8_t*>(map);
        if (ftruncate(fd_, static_cast<off_t>(fileBytes)) != 0) {
            std::abort();
        }
    }
    ~ProducerMemory() {
        munmap(data_, bytes_);
        close(fd_);
    }
    std::uint8_t* data() const { return data_; }

  private:
    std::size_t bytes_;
    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
};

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

    const bool ownMemory = (flags & 8) != 0 && blockSize > 0;
    const std::uint32_t fileSize = ownMemory ? in.read<std::uint32_t>() % (blockSize + 1) : 0;
    testsupport::GuardedBytes block(ownMemory ? 0 : blockSize);
    std::unique_ptr<ProducerMemory> producer =
        ownMemory ? std::make_unique<ProducerMemory>(blockSize, fileSize) : nullptr;
    spa_data plane{};
    plane.type = SPA_DATA_MemFd;
    plane.fd = -1;
    plane.maxsize = blockSize;
    plane.data = (flags & 1) == 0 ? nullptr : ownMemory ? producer->data() : block.data();
    plane.chunk = &chunk;
    spa_meta meta{SPA_META_Header, sizeof header, &header};
    spa_buffer buffer{};
    buffer.n_metas = (flags & 2) != 0 ? 1 : 0;
    buffer.metas = &meta;
    buffer.n_datas = 1;
    buffer.datas = &plane;
    pw_buffer pwBuffer{};
    pwBuffer.buffer = &buffer;

    const std::optional<backends::pipewire::PictureRows> rows =
        backends::pipewire::checkBuffer(backends::pipewire::claimOf(&pwBuffer), width, height);
    if (!rows) {
        return 0;
    }
    // What the node copies: every row's 4 x width bytes, from the offset on, a stride apart.
    if (rows->stride < std::size_t{4} * width ||
        rows->offset + rows->stride * (height - 1) + std::size_t{4} * width > blockSize) {
        std::abort();
    }
    const auto* base = static_cast<const std::uint8_t*>(plane.data) + rows->offset;
    const std::size_t rowBytes = std::size_t{4} * width;
    unsigned sum = 0;
    if (!ownMemory) {
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = base + rows->stride * y;
            sum += row[0] + row[rowBytes - 1];
        }
    } else {
        // Bytes before the end of the file's last page are there (past the file's end, as zeros).
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t there = (std::size_t{fileSize} + page - 1) / page * page;
        bool touchedGone = false;
        bool intact = false;
        {
            const host::media::ForeignRead read(base, rows->stride * (height - 1) + rowBytes);
            for (std::uint32_t y = 0; y < height; ++y) {
                const std::size_t at = rows->offset + rows->stride * y;
                const auto* row =
                    static_cast<const volatile std::uint8_t*>(base + rows->stride * y);
                sum += row[0] + row[rowBytes - 1];
                touchedGone = touchedGone || at >= there || at + rowBytes - 1 >= there;
            }
            intact = read.intact();
        }
        if (intact == touchedGone) {
            std::abort();
        }
    }
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
