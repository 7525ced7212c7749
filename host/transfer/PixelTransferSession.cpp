/*
 * Converts one pixel buffer into another by checking both, locking both and then taking the first
 * of three routes that applies: a row copy, the BGRA to 420v kernel, or the scaler cache. The
 * checks must come first, because the copy and the kernels index planes without testing them. The
 * matrix property matters only to the last two routes. Invalidation destroys the scaler cache, so
 * a transfer tests the flag before anything else.
 */
#include "host/transfer/PixelTransferSession.h"

#include "host/media/ReaderCopy.h"
#include "host/transfer/PlaneCheck.h"
#include "host/transfer/ScalerCache.h"

namespace host::transfer {
namespace {

// Pairs of formats or sizes one session keeps ready; a stream needs one.
constexpr std::size_t kScalerCapacity = 4;

// Gives an unknown format its own status; planesFit would reject it too, but transferImage reports
// that as invalidArgument. A new format must also be added to planeExtents and to the scaler's
// formatInfo.
bool isTransferFormat(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case media::pixelformat::bgra:
        case media::pixelformat::rgba:
        case media::pixelformat::yuv420v:
        case media::pixelformat::yuv420f:
        case media::pixelformat::uyvy:
        case media::pixelformat::yuyv:
            return true;
        default:
            return false;
    }
}

// A picture into a buffer of its own format and size, row by row. The destination is a frame
// that goes to consumers next.
void copyPlanes(const media::PixelBuffer& source, media::PixelBuffer& destination) {
    // Dereferenced without a test below: planesFit has already obtained extents for this same
    // format and size.
    const auto extents = planeExtents(source.pixelFormat(), source.width(), source.height());
    for (std::size_t i = 0; i < extents->count; ++i) {
        const media::PixelBuffer::Plane& from = source.plane(i);
        const media::PixelBuffer::Plane& to = destination.plane(i);
        // Each side passes its own stride, so the two may differ. A 5 x 3 picture in 420v passes 5
        // bytes by 3 rows of luma, then 6 bytes by 2 rows of chroma.
        media::copyRowsForReader(to.data, to.bytesPerRow, from.data, from.bytesPerRow,
                                 extents->planes[i].rowBytes, extents->planes[i].rows);
    }
}

// Holds a buffer's base address locked for the length of one transfer.
class BaseAddressLock {
  public:
    BaseAddressLock(media::PixelBuffer& buffer, std::uint32_t flags)
        : buffer_(buffer), flags_(flags) {
        buffer_.lockBaseAddress(flags_);
    }
    ~BaseAddressLock() { buffer_.unlockBaseAddress(flags_); }
    // A copy would unlock the buffer a second time.
    BaseAddressLock(const BaseAddressLock&) = delete;
    BaseAddressLock& operator=(const BaseAddressLock&) = delete;

  private:
    media::PixelBuffer& buffer_;
    std::uint32_t flags_;
};

}  // namespace

std::shared_ptr<PixelTransferSession> PixelTransferSession::create(media::Status* status) {
    if (status != nullptr) {
        *status = media::status::ok;
    }
    return std::make_shared<PixelTransferSession>();
}

// The table is copied, so setCodePath changes this session alone and leaves the shared one as it
// was.
PixelTransferSession::PixelTransferSession()
    : kernels(bestKernels()), scalers(std::make_unique<ScalerCache>(kScalerCapacity)) {}

PixelTransferSession::~PixelTransferSession() = default;

media::Status PixelTransferSession::setProperty(TransferProperty key, media::YCbCrMatrix value) {
    if (invalidated) {
        return status::invalidSession;
    }
    switch (key) {
        case TransferProperty::destinationYCbCrMatrix:
            destinationMatrix = value;
            return media::status::ok;
    }
    return status::propertyNotSupported;
}

media::Status PixelTransferSession::setCodePath(CodePath path) {
    const Bgra420vKernel kernel = bgra420vKernel(path);
    // A refused path leaves the current kernel in place.
    if (kernel == nullptr) {
        return status::propertyNotSupported;
    }
    kernels = KernelTable{path, kernel};
    return media::status::ok;
}

media::Status PixelTransferSession::transferImage(const media::PixelBuffer& source,
                                                  media::PixelBuffer& destination) {
    if (invalidated) {
        return status::invalidSession;
    }
    if (!isTransferFormat(source.pixelFormat()) || !isTransferFormat(destination.pixelFormat())) {
        return media::status::invalidPixelFormat;
    }
    if (&source == &destination || !planesFit(source) || !planesFit(destination)) {
        return media::status::invalidArgument;
    }
    // Locking only counts; the source is not written.
    BaseAddressLock sourceLock(const_cast<media::PixelBuffer&>(source),
                               media::PixelBuffer::readOnly);
    // Both locks last until the function returns, so they cover whichever route runs, and are
    // released destination first.
    BaseAddressLock destinationLock(destination, 0);
    const bool sameSize =
        source.width() == destination.width() && source.height() == destination.height();
    // Samples are copied unchanged, so the destination matrix has no effect here.
    if (sameSize && source.pixelFormat() == destination.pixelFormat()) {
        copyPlanes(source, destination);
        return media::status::ok;
    }
    if (sameSize && source.pixelFormat() == media::pixelformat::bgra &&
        destination.pixelFormat() == media::pixelformat::yuv420v) {
        // The values follow the field order of Bgra420vFrame. Plane 1 exists because planesFit
        // matched the plane count of 420v, and the size casts lose nothing because it also limited
        // both sides to 1 through 32768. Any matrix other than BT.709 selects the BT.601 set.
        kernels.bgraTo420v(Bgra420vFrame{
            source.plane(0).data, source.plane(0).bytesPerRow, destination.plane(0).data,
            destination.plane(0).bytesPerRow, destination.plane(1).data,
            destination.plane(1).bytesPerRow, static_cast<std::size_t>(source.width()),
            static_cast<std::size_t>(source.height()),
            destinationMatrix == media::YCbCrMatrix::ituR709_2 ? &bt709Coefficients()
                                                               : &bt601Coefficients()});
        return media::status::ok;
    }
    return scalers->scale(source, destination, destinationMatrix);
}

// Leaves the scaler pointer null, which is why transferImage must check the flag before reaching
// it. A second call changes nothing.
void PixelTransferSession::invalidate() {
    invalidated = true;
    scalers.reset();
}

}  // namespace host::transfer
