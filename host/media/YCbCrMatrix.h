#pragma once

namespace host::media {

// Y'CbCr matrices for RGB to Y'CbCr, each at video range (16-235 luma, 16-240 chroma).
enum class YCbCrMatrix { ituR601_4, ituR709_2 };

}  // namespace host::media
