#pragma once

#include <cstddef>
#include <cstdint>

namespace feed {

// The picture size and rate the camera takes.
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;
inline constexpr int kFramesPerSecond = 30;

// A part of a frame, in pixels.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Draws what goes on top of a frame (the test pattern's clock) straight into the frame's copy in
// the camera's buffer, so that the frame itself is never copied twice, and says where it drew.
// Runs on the thread that sends the frame, within the send. A plain function and context:
// nothing to allocate per frame.
struct Painter {
    Rect (*paint)(void* context, std::uint8_t* pixels, std::size_t stride) = nullptr;
    void* context = nullptr;
};

// One BGRA 1280 x 720 frame on its way out; valid only during the call that hands it on.
struct Frame {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    // Presentation time on the host clock (CLOCK_MONOTONIC), in nanoseconds.
    std::uint64_t ptsNs = 0;
    // A still source (pattern, colour, picture): the same pixels always hold the same picture,
    // so a camera buffer that already holds them needs only what was painted over restored.
    bool still = false;
    Painter painter;
};

}  // namespace feed
