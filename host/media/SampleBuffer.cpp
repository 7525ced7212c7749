/*
 * Makes a video sample from an image and a description that matches it, or returns null; the
 * optional status tells the caller which of the two happened.
 */
#include "host/media/SampleBuffer.h"

#include "host/media/Recycling.h"

namespace host::media {

SampleBufferRef SampleBuffer::createForImageBuffer(PixelBufferRef imageBuffer, bool dataReady,
                                                   FormatDescriptionRef description,
                                                   const SampleTimingInfo& timing, Status* status) {
    // The null checks come first, so && stops before either reference is dereferenced.
    const bool fits =
        imageBuffer && description && dataReady && description->matchesImageBuffer(*imageBuffer);
    if (status != nullptr) {
        *status = fits ? status::ok : status::invalidArgument;
    }
    if (!fits) {
        return nullptr;
    }
    return makeRecycled<SampleBuffer>(std::move(imageBuffer), std::move(description), timing);
}

}  // namespace host::media
