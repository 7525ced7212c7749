#pragma once

#include <memory>

#include "host/ThreadSafety.h"

namespace host {

// A process-wide backend (camera host, log sink, notification centre): installed once by the
// entry point or a test, read from any thread, made by its factory on first use when none was
// installed. Keep one in a never-destroyed static: code may still reach it from static
// destructors.
template <typename T>
class ProcessWide {
  public:
    using Factory = std::shared_ptr<T> (*)();
    explicit ProcessWide(Factory makeDefault) : makeDefault_(makeDefault) {}

    // nullptr brings the default back at the next use.
    void install(std::shared_ptr<T> value) {
        host::MutexLock guard(lock_);
        value_ = std::move(value);
    }

    std::shared_ptr<T> current() {
        host::MutexLock guard(lock_);
        if (!value_) {
            value_ = makeDefault_();
        }
        return value_;
    }

  private:
    // Fixed after construction.
    const Factory makeDefault_;

    host::Mutex lock_;
    std::shared_ptr<T> value_ GUARDED_BY(lock_);
};

// Installs a value in a process-wide slot for its own life, then puts back what was there
// before, however the scope ends (a failed assertion returns early).
template <typename T, void (*Install)(std::shared_ptr<T>), std::shared_ptr<T> (*Current)()>
class [[nodiscard]] ScopedInstall {
  public:
    explicit ScopedInstall(std::shared_ptr<T> value) : previous_(Current()) {
        Install(std::move(value));
    }
    ~ScopedInstall() { Install(std::move(previous_)); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

  private:
    std::shared_ptr<T> previous_;
};

}  // namespace host
