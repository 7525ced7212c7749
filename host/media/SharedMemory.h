#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace host::media {

// An anonymous shared-memory region (memfd), mapped read-write into this process. Its file
// descriptor can be passed to another process, which maps the same pages: no copy.
class SharedMemory {
  public:
    // A region of at least `bytes` bytes; none when the kernel refuses.
    static std::optional<SharedMemory> create(std::size_t bytes, const char* name);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    // Frees the region's pages, here and in every process that maps it; it reads as zeros
    // until written again. False when the kernel refuses, and the pages stay.
    bool discard();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    int fd() const { return fd_; }

  private:
    SharedMemory(int fd, std::uint8_t* data, std::size_t size)
        : fd_(fd), data_(data), size_(size) {}
    void reset() noexcept;

    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace host::media
