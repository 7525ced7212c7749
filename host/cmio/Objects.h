#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/cmio/Uuid.h"
#include "host/media/FormatDescription.h"
#include "host/media/Time.h"

namespace host::cmio {

// A process connected to the extension (a consumer or the companion app). Immutable.
class CMIOExtensionClient {
  public:
    explicit CMIOExtensionClient(Uuid clientID, std::int32_t pid = 0, std::string name = {})
        : clientID_(clientID), pid_(pid), name_(std::move(name)) {}
    const Uuid& clientID() const { return clientID_; }
    std::int32_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

  private:
    const Uuid clientID_;
    const std::int32_t pid_;
    const std::string name_;
};
using ClientRef = std::shared_ptr<const CMIOExtensionClient>;

// One format a stream offers: a description and the frame-duration range. Immutable.
struct CMIOExtensionStreamFormat {
    media::FormatDescriptionRef formatDescription;
    media::Time maxFrameDuration;
    media::Time minFrameDuration;
    std::optional<std::vector<media::Time>> validFrameDurations;
};
using StreamFormatRef = std::shared_ptr<const CMIOExtensionStreamFormat>;

inline StreamFormatRef makeStreamFormat(
    media::FormatDescriptionRef description, media::Time maxFrameDuration,
    media::Time minFrameDuration, std::optional<std::vector<media::Time>> validFrameDurations) {
    return std::make_shared<const CMIOExtensionStreamFormat>(
        CMIOExtensionStreamFormat{std::move(description), maxFrameDuration, minFrameDuration,
                                  std::move(validFrameDurations)});
}

// Tells the host that a consumed buffer has been handled.
struct CMIOExtensionScheduledOutput {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;

    friend bool operator==(const CMIOExtensionScheduledOutput&,
                           const CMIOExtensionScheduledOutput&) = default;
};

}  // namespace host::cmio
