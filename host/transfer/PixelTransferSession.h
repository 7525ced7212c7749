#pragma once

#include <memory>

#include "host/media/PixelBuffer.h"
#include "host/media/PixelFormat.h"
#include "host/media/YCbCrMatrix.h"
#include "host/transfer/Bgra420vKernels.h"

namespace host::transfer {

namespace status {
constexpr media::Status propertyNotSupported = -12900;
constexpr media::Status invalidSession = -12903;
}  // namespace status

// The session properties that can be set.
enum class TransferProperty { destinationYCbCrMatrix };

class ScalerCache;

// Converts a pixel buffer into another of any supported format and size: BGRA, RGBA, 420v,
// 420f, 2vuy and yuvs, scaled bilinearly when the sizes differ. RGB sources become Y'CbCr with
// the destination matrix; Y'CbCr sources keep their samples' matrix, read as BT.709 (the video
// this host carries) where they become RGB. BGRA to 420v at one size runs on hand-written
// kernels (BT.709 or BT.601) and a same-format, same-size transfer is a copy; everything else goes
// through libswscale, whose contexts the session keeps per format pair and size, so a steady
// stream allocates nothing.
//
// Not thread-safe: use one session from one thread or serial queue at a time.
class PixelTransferSession {
  public:
    // A session with the processor's best kernels; status ok.
    static std::shared_ptr<PixelTransferSession> create(media::Status* status = nullptr);

    PixelTransferSession();
    ~PixelTransferSession();
    PixelTransferSession(const PixelTransferSession&) = delete;
    PixelTransferSession& operator=(const PixelTransferSession&) = delete;

    // Status ok, or invalidSession once invalidated. Unset, the destination matrix is BT.601, as
    // for untagged video.
    media::Status setProperty(TransferProperty key, media::YCbCrMatrix value);

    // Fills the destination with the source picture in the destination's format and size.
    // Both buffers are checked before any pixel is touched: invalidPixelFormat for a format
    // the session does not convert, invalidArgument for planes that disagree with the format
    // and size (or the same buffer twice), transferFailed when the scaler refuses, and
    // invalidSession once invalidated. On failure the destination's contents are undefined.
    media::Status transferImage(const media::PixelBuffer& source, media::PixelBuffer& destination);

    // Ends the session: later calls fail with invalidSession. Releases the scalers at once.
    void invalidate();

    // Pins the BGRA to 420v kernel to one code path, for tests and benchmarks.
    // Status ok, or propertyNotSupported when this processor cannot run it.
    media::Status setCodePath(CodePath path);
    CodePath codePath() const { return kernels.path; }

  private:
    // Owned by the one thread that uses the session.
    bool invalidated = false;
    media::YCbCrMatrix destinationMatrix = media::YCbCrMatrix::ituR601_4;
    KernelTable kernels;
    std::unique_ptr<ScalerCache> scalers;
};

using PixelTransferSessionRef = std::shared_ptr<PixelTransferSession>;

}  // namespace host::transfer
