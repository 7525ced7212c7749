/*
 * Finds cameras by two routes. One scans /dev and asks each numbered video node for its V4L2
 * capabilities; the other lists PipeWire's video sources again and again until the wanted one
 * appears, is refused, or the wait runs out. Neither keeps state between calls, so each call sees
 * the devices as they are then.
 */
#include "tools/travenly-cam-feed/SourceDiscovery.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "backends/pipewire/VideoSources.h"

namespace feed {
namespace {

// How often a camera not there yet is looked for again.
constexpr std::chrono::milliseconds kLookAgain{250};

}  // namespace

std::vector<CaptureDevice> captureDevices() {
    std::vector<CaptureDevice> devices;
    std::error_code error;
    // Given `error`, the iterator's constructor does not throw: a /dev that cannot be opened gives
    // an empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        // The size test is needed because all_of is true of an empty range: plain "video" would
        // pass without it. "video0" passes, "video-cam" does not.
        if (name.rfind("video", 0) != 0 || name.size() == 5 ||
            !std::all_of(name.begin() + 5, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::string path = entry.path().string();
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            continue;
        }
        v4l2_capability capability{};
        const bool asked = ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
        // Closed before the answer is looked at, so that no `continue` below leaks the descriptor.
        close(fd);
        if (!asked) {
            continue;
        }
        // A device node says what it does itself; the card's capabilities cover all its nodes
        // (metadata nodes among them).
        const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                       ? capability.device_caps
                                       : capability.capabilities;
        if ((caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) == 0) {
            continue;
        }
        // The length is bounded by the field, so a name that fills it without a terminator is not
        // read past its end.
        const auto* card = reinterpret_cast<const char*>(capability.card);
        devices.push_back({path, std::string(card, strnlen(card, sizeof capability.card))});
    }
    // By number: video2 before video10.
    std::sort(devices.begin(), devices.end(), [](const CaptureDevice& a, const CaptureDevice& b) {
        // The paths differ only in their digits, so a shorter one is a smaller number, and at
        // equal length text order is number order.
        return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
    });
    return devices;
}

host::Result<void> checkPipeWireSource(const std::string& target, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto sources = backends::pipewire::listVideoSources();
        std::string failure = sources ? std::string() : sources.error().message;
        if (sources) {
            const auto found = findPipeWireSource(target, *sources);
            if (found) {
                return {};
            }
            failure = found.error().message;
            // findPipeWireSource fails alike for an absent target and a refused one; only the
            // target's presence in the list tells them apart.
            if (std::any_of(sources->begin(), sources->end(), [&](const PipeWireVideoSource& s) {
                    return s.name == target || s.serial == target;
                })) {
                return host::failure(failure);  // there, and refused: waiting changes nothing
            }
        }
        // Tested after a look, so a `wait` of zero still looks once. The last sleep may overrun
        // the deadline by about 250 ms, and one more look follows it; the failure returned is that
        // look's, be it a failed listing or an absent target.
        if (std::chrono::steady_clock::now() >= deadline) {
            return host::failure(failure);
        }
        std::this_thread::sleep_for(kLookAgain);
    }
}

}  // namespace feed
