#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace host::services {

// One extension per user: an exclusive lock on a file in the user's runtime directory, held for
// the life of the process. The kernel lets it go when the process ends, however it ends, so a
// crashed extension never keeps the next one out. The file holds the owner's process id.
class InstanceLock {
  public:
    enum class Outcome {
        owned,   // this process holds the lock
        taken,   // another process holds it: owner says which, 0 when it could not be read
        failed,  // the file could not be opened or locked: error says why
    };
    struct Attempt {
        Outcome outcome = Outcome::failed;
        std::unique_ptr<InstanceLock> lock;  // when owned
        pid_t owner = 0;
        std::string error;
    };

    // Takes the lock on the file at `path` (made 0600 when absent; a symbolic link is refused).
    // Any thread.
    static Attempt take(const std::string& path);

    // The lock of the user's extension: travenly-cam.lock in $XDG_RUNTIME_DIR. Failed, with
    // the reason, when the variable is unset or not absolute.
    static Attempt takeForUser();

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    struct Key {};
    InstanceLock(Key, int fd);

  private:
    const int fd_;  // owned; closing it lets the lock go
};

}  // namespace host::services
