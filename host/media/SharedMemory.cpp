/*
 * Owns a memfd and its mapping as one unit: create builds both or leaves nothing behind, moves
 * transfer them, and reset, shared by the destructor and move assignment, gives them up. An
 * emptied object has descriptor -1, null data and size 0, so another reset does nothing. discard
 * drops the pages but keeps the file, the mapping and the size.
 */
#include "host/media/SharedMemory.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace host::media {

std::optional<SharedMemory> SharedMemory::create(std::size_t bytes, const char* name) {
    if (bytes == 0) {
        return std::nullopt;
    }
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return std::nullopt;
    }
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return std::nullopt;
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return std::nullopt;
    }
    // Growing or shrinking the file would invalidate every mapping of it.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return SharedMemory(fd, static_cast<std::uint8_t*>(mapped), bytes);
}

// Leaves the source empty, so its destructor neither unmaps the region nor closes the descriptor.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        // Gives up the region held so far, which would leak once the fields are overwritten.
        reset();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool SharedMemory::discard() {
    // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE; the length stays as the seals
    // demand.
    return fd_ >= 0 && fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                                 static_cast<off_t>(size_)) == 0;
}

SharedMemory::~SharedMemory() {
    reset();
}

void SharedMemory::reset() noexcept {
    if (data_ != nullptr) {
        munmap(data_, size_);
        data_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    size_ = 0;
}

}  // namespace host::media
