// Reads of memory another process may shrink: a fault inside the guarded range reads on as zeros
// and is reported; one outside any guard still stops the process.
#include "host/media/ForeignRead.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A memfd of `fileBytes`, mapped over `mappedBytes`, as a producer's block is mapped here.
class ShrinkingBlock {
  public:
    ShrinkingBlock(std::size_t fileBytes, std::size_t mappedBytes) : size_(mappedBytes) {
        fd_ = memfd_create("foreign-read-test", MFD_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(mappedBytes)), 0);
        void* map = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(map, MAP_FAILED);
        data_ = static_cast<std::uint8_t*>(map);
        std::memset(data_, 0x5A, mappedBytes);
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(fileBytes)), 0);  // the producer shrinks it
    }
    ~ShrinkingBlock() {
        munmap(data_, size_);
        close(fd_);
    }
    const std::uint8_t* data() const { return data_; }

  private:
    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

// Sums the bytes as a copy reads them.
unsigned sum(const std::uint8_t* bytes, std::size_t size) {
    unsigned total = 0;
    for (std::size_t i = 0; i < size; ++i) {
        total += static_cast<const volatile std::uint8_t*>(bytes)[i];
    }
    return total;
}

TEST(ForeignRead, AFaultInsideTheRangeReadsOnAsZerosAndIsReported) {
    struct Case {
        const char* name;
        std::size_t fileBytes;
        std::size_t from;  // where the read starts
        std::size_t size;
        bool intact;
        unsigned total;
    };
    const std::size_t p = kPage;
    for (const Case c :
         {Case{"all there", 4 * p, 0, 4 * p, true, 0x5Au * 4 * unsigned(p)},
          Case{"cut after one page", p, 0, 4 * p, false, 0x5Au * unsigned(p)},
          // The file's last page reads as zeros past its end, as the kernel has it.
          Case{"cut in the middle of a page", p + 100, 0, 4 * p, false, 0x5Au * unsigned(p + 100)},
          Case{"cut before the range starts", p, 2 * p + 7, p - 7, false, 0},
          Case{"ending one byte before the cut", 2 * p, p, p, true, 0x5Au * unsigned(p)}}) {
        SCOPED_TRACE(c.name);
        ShrinkingBlock block(c.fileBytes, 4 * p);
        unsigned total = 0;
        bool intact = false;
        {
            host::media::ForeignRead read(block.data() + c.from, c.size);
            total = sum(block.data() + c.from, c.size);
            intact = read.intact();
        }
        EXPECT_EQ(intact, c.intact);
        EXPECT_EQ(total, c.total);
        // The pages that were gone stay zeros: a second read does not fault.
        host::media::ForeignRead again(block.data() + c.from, c.size);
        EXPECT_EQ(sum(block.data() + c.from, c.size), c.total);
        EXPECT_TRUE(again.intact());
    }
}

TEST(ForeignReadDeathTest, AFaultOutsideAnyReadStillStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ShrinkingBlock block(kPage, 4 * kPage);
            {
                host::media::ForeignRead read(block.data(), kPage);  // installs the handler
                (void)sum(block.data(), kPage);
            }
            (void)sum(block.data() + 2 * kPage, kPage);
        },
        "");
}

}  // namespace
