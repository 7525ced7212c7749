/*
 * Turns a SIGBUS during a guarded read into a read of zeros. The constructor installs one
 * process-wide handler on first use, rounds the range's end up to a whole page and publishes the
 * object in a thread-local pointer; the destructor puts the earlier pointer back. The handler runs
 * on the faulting thread, finds the range through that pointer, and passes faults outside it to
 * the action saved in gPrevious.
 */
#include "host/media/ForeignRead.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "host/log/Fatal.h"

namespace host::media {

namespace {

thread_local ForeignRead* tActive = nullptr;
struct sigaction gPrevious {};
std::uintptr_t gPageSize = 4096;

}  // namespace

struct ForeignReadHandler {
    static void onSigbus(int signal, siginfo_t* info, void* context) {
        ForeignRead* read = tActive;
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (read != nullptr && address >= read->begin_ && address < read->end_) {
            // Mapping starts at the faulting page, so earlier pages keep their contents: with
            // 4096-byte pages and a range ending at 0x3000, a fault at 0x2345 replaces 0x2000 up
            // to 0x3000.
            const std::uintptr_t from = address & ~(gPageSize - 1);
            // Straight to the kernel: the sanitizers' mmap is no call for a signal handler.
            const long mapped = syscall(SYS_mmap, from, read->end_ - from, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (mapped != -1) {
                read->faulted_ = 1;
                return;
            }
        }
        // Not ours: as the process would have had it.
        if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
            gPrevious.sa_sigaction(signal, info, context);
            return;
        }
        if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
            gPrevious.sa_handler(signal);
            return;
        }
        // The default action, once the faulting instruction runs again.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGBUS, &fallback, nullptr);
    }
};

namespace {

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        gPageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = ForeignReadHandler::onSigbus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &gPrevious) != 0) {
            log::fatal(std::string("Could not guard reads of shared memory: ") +
                       std::strerror(errno));
        }
    });
}

}  // namespace

ForeignRead::ForeignRead(const void* begin, std::size_t size)
    : begin_(reinterpret_cast<std::uintptr_t>(begin)), end_(0), outer_(tActive) {
    // Must come before end_ is computed, since it sets gPageSize. With 4096-byte pages, begin
    // 0x1000 and size 5000 give an end of 0x3000.
    installHandler();
    end_ = (begin_ + size + gPageSize - 1) & ~(gPageSize - 1);
    if (outer_ != nullptr) {
        log::fatal("A read of shared memory began inside another");
    }
    tActive = this;
    // Keeps the compiler from moving the guarded reads above the store to tActive, which the
    // handler on this same thread must see.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

ForeignRead::~ForeignRead() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tActive = outer_;
}

}  // namespace host::media
