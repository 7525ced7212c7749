#include "host/transfer/PixelTransferSession.h"

#include <cstring>

#include "host/transfer/PlaneCheck.h"
#include "host/transfer/ScalerCache.h"

namespace host {
namespace {

// Pairs of formats or sizes one session keeps ready; a stream needs one.
constexpr std::size_t kScalerCapacity = 4;

bool isTransferFormat(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case pixelformat::bgra:
        case pixelformat::rgba:
        case pixelformat::yuv420v:
        case pixelformat::yuv420f:
        case pixelformat::uyvy:
        case pixelformat::yuyv:
            return true;
        default:
            return false;
    }
}

// A picture into a buffer of its own format and size, row by row.
void copyPlanes(const PixelBuffer& source, PixelBuffer& destination) {
    const auto extents =
        transfer::planeExtents(source.pixelFormat(), source.width(), source.height());
    for (std::size_t i = 0; i < extents->count; ++i) {
        const PixelBuffer::Plane& from = source.plane(i);
        const PixelBuffer::Plane& to = destination.plane(i);
        for (std::size_t row = 0; row < extents->planes[i].rows; ++row) {
            std::memcpy(to.data + row * to.bytesPerRow, from.data + row * from.bytesPerRow,
                        extents->planes[i].rowBytes);
        }
    }
}

// Holds a buffer's base address locked for the length of one transfer.
class BaseAddressLock {
  public:
    BaseAddressLock(PixelBuffer& buffer, std::uint32_t flags) : buffer_(buffer), flags_(flags) {
        buffer_.lockBaseAddress(flags_);
    }
    ~BaseAddressLock() { buffer_.unlockBaseAddress(flags_); }
    BaseAddressLock(const BaseAddressLock&) = delete;
    BaseAddressLock& operator=(const BaseAddressLock&) = delete;

  private:
    PixelBuffer& buffer_;
    std::uint32_t flags_;
};

}  // namespace

std::shared_ptr<PixelTransferSession> PixelTransferSession::create(OSStatus* status) {
    if (status != nullptr) {
        *status = status::ok;
    }
    return std::make_shared<PixelTransferSession>();
}

PixelTransferSession::PixelTransferSession()
    : kernels(transfer::bestKernels()),
      scalers(std::make_unique<transfer::ScalerCache>(kScalerCapacity)) {}

PixelTransferSession::~PixelTransferSession() = default;

OSStatus PixelTransferSession::setProperty(TransferProperty key, YCbCrMatrix value) {
    if (invalidated) {
        return status::invalidSession;
    }
    switch (key) {
        case TransferProperty::destinationYCbCrMatrix:
            destinationMatrix = value;
            return status::ok;
    }
    return status::propertyNotSupported;
}

OSStatus PixelTransferSession::setCodePath(transfer::CodePath path) {
    const transfer::Bgra420vKernel kernel = transfer::bgra420vKernel(path);
    if (kernel == nullptr) {
        return status::propertyNotSupported;
    }
    kernels = transfer::KernelTable{path, kernel};
    return status::ok;
}

OSStatus PixelTransferSession::transferImage(const PixelBuffer& source, PixelBuffer& destination) {
    if (invalidated) {
        return status::invalidSession;
    }
    if (!isTransferFormat(source.pixelFormat()) || !isTransferFormat(destination.pixelFormat())) {
        return status::invalidPixelFormat;
    }
    if (&source == &destination || !transfer::planesFit(source) ||
        !transfer::planesFit(destination)) {
        return status::invalidArgument;
    }
    // Locking only counts; the source is not written.
    BaseAddressLock sourceLock(const_cast<PixelBuffer&>(source), PixelBuffer::readOnly);
    BaseAddressLock destinationLock(destination, 0);
    const bool sameSize =
        source.width() == destination.width() && source.height() == destination.height();
    if (sameSize && source.pixelFormat() == destination.pixelFormat()) {
        copyPlanes(source, destination);
        return status::ok;
    }
    if (sameSize && source.pixelFormat() == pixelformat::bgra &&
        destination.pixelFormat() == pixelformat::yuv420v) {
        kernels.bgraTo420v(transfer::Bgra420vFrame{
            source.plane(0).data, source.plane(0).bytesPerRow, destination.plane(0).data,
            destination.plane(0).bytesPerRow, destination.plane(1).data,
            destination.plane(1).bytesPerRow, static_cast<std::size_t>(source.width()),
            static_cast<std::size_t>(source.height()),
            destinationMatrix == YCbCrMatrix::ituR709_2 ? &transfer::bt709Coefficients()
                                                        : &transfer::bt601Coefficients()});
        return status::ok;
    }
    return scalers->scale(source, destination, destinationMatrix);
}

void PixelTransferSession::invalidate() {
    invalidated = true;
    scalers.reset();
}

}  // namespace host
