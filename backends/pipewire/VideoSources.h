#pragma once

#include "backends/HostNames.h"

#include "host/Result.h"

#include <optional>
#include <string>
#include <vector>

// The cameras PipeWire publishes, as a client finds them: for the tools that aim at one.
namespace backends::pipewire {

// node.name of the camera's own output node, a Video/Source among the others.
inline constexpr const char* kOutputNodeName = "travenly-cam-output";

// A node of class Video/Source, as the registry shows it.
struct VideoSourceNode {
    std::string name;         // node.name
    std::string description;  // node.description, or empty
    std::string serial;       // object.serial, or empty
};

// The Video/Source nodes PipeWire has now, in name order, from one pass over its registry on a
// session of its own (bounded to a few seconds); why not ("Could not reach PipeWire: …",
// "PipeWire did not answer") when it cannot be reached or does not answer. Any thread but a
// session's loop thread.
host::Result<std::vector<VideoSourceNode>> listVideoSources();

}  // namespace backends::pipewire
