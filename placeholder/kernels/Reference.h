#pragma once

#include "placeholder/kernels/Kernels.h"

// The reference versions by name, for the fast versions to fall back on where they have no
// special case.
namespace placeholder::kernels::ref {

void paintAurora(Pixels surface, Colour8 ground, const Light* lights, std::size_t count,
                 std::uint16_t* scratch);
void upscale(ConstPixels source, Pixels destination, std::int64_t fromRow, std::int64_t toRow,
             const PixelOverlay* overlay, std::uint32_t* scratch);
void compositeOver(ConstPixels source, Pixels destination, std::int64_t x, std::int64_t top);
void paintAuroraYCbCr(Plane luma, Plane chroma, Colour8 ground, const Light* lights,
                      std::size_t count, const YCbCrCoefficients& coefficients,
                      std::uint16_t* scratch);
void upscalePlane(ConstPlane source, Plane destination, int sampleBytes, const ByteOverlay* overlay,
                  std::uint32_t* scratch);

}  // namespace placeholder::kernels::ref
