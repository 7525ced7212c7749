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
        taken,   // another process holds it; *owner says which, 0 when it could not be read
        failed,  // the file could not be opened or locked; *error says why
    };

    // Takes the lock on the file at `path` (made 0600 when absent; a symbolic link is refused).
    // The lock, when owned; none otherwise. Any thread.
    static std::unique_ptr<InstanceLock> take(const std::string& path, Outcome* outcome,
                                              pid_t* owner, std::string* error);

    // The lock of the user's extension: travenly-cam.lock in $XDG_RUNTIME_DIR. Failed, with
    // the reason, when the variable is unset or not absolute.
    static std::unique_ptr<InstanceLock> takeForUser(Outcome* outcome, pid_t* owner,
                                                     std::string* error);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    struct Key {};
    InstanceLock(Key, int fd);

  private:
    const int fd_;  // owned; closing it lets the lock go
};

}  // namespace host::services
