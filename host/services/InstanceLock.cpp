#include "host/services/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace host::services {
namespace {

// The owner's id as the file holds it, 0 when it holds none yet.
pid_t readOwner(int fd) {
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0) {
        return 0;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return value > 0 && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(value) : 0;
}

}  // namespace

InstanceLock::InstanceLock(Key, int fd) : fd_(fd) {}

InstanceLock::~InstanceLock() {
    close(fd_);
}

InstanceLock::Attempt InstanceLock::take(const std::string& path) {
    Attempt attempt;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        attempt.error = path + ": " + std::strerror(errno);
        return attempt;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        if (cause == EWOULDBLOCK) {
            attempt.outcome = Outcome::taken;
            // The owner writes its id right after it takes the lock: give it a moment.
            for (int tries = 0; tries < 20 && (attempt.owner = readOwner(fd)) == 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            attempt.error = path + ": " + std::strerror(cause);
        }
        close(fd);
        return attempt;
    }
    // Held even when the id cannot be written: only what a second extension shows is missing.
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, text.data(), text.size(), 0);
    }
    attempt.outcome = Outcome::owned;
    attempt.lock = std::make_unique<InstanceLock>(Key{}, fd);
    return attempt;
}

InstanceLock::Attempt InstanceLock::takeForUser() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        Attempt attempt;
        attempt.error = "XDG_RUNTIME_DIR is not set to an absolute path";
        return attempt;
    }
    return take(std::string(runtime) + "/travenly-cam.lock");
}

}  // namespace host::services
