#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace host::media {

// Reading memory that another process owns and may shrink under us: a producer that truncates
// its memfd after it was mapped here, or whose file is smaller than the block it claims, turns
// every read past the file's end into SIGBUS. While a ForeignRead is active on a thread, a fault
// of that thread inside its range is answered by mapping zero pages over the rest of the range:
// the read goes on over zeros, and intact() tells the reader to drop what it read. A fault
// anywhere else goes to whatever handled SIGBUS before (the process still dies of a real one).
//
// The range must lie inside one mapping; the pages that replace it stay until that mapping is
// unmapped, so a shrunk block reads as zeros from then on. One ForeignRead at a time per thread;
// any thread. The handler is installed with the first ForeignRead of the process.
class ForeignRead {
  public:
    ForeignRead(const void* begin, std::size_t size);
    ~ForeignRead();
    ForeignRead(const ForeignRead&) = delete;
    ForeignRead& operator=(const ForeignRead&) = delete;

    // Whether every page of the range read so far was there.
    bool intact() const { return faulted_ == 0; }

  private:
    friend struct ForeignReadHandler;
    std::uintptr_t begin_;
    std::uintptr_t end_;  // rounded up to a whole page: vector loads may read to its end
    volatile std::sig_atomic_t faulted_ = 0;
    ForeignRead* outer_;  // the one this thread had before (must be none)
};

}  // namespace host::media
