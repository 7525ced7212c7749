/*
 * Turns lists of PipeWire nodes and V4L2 devices into the lines a user picks a source from, and
 * resolves a picked PipeWire target back to its node. Both work only on the lists passed in and
 * ask the system nothing. The two must agree: what is printed after "pipewire:" is a name or a
 * serial, and the lookup accepts either.
 */
#include "tools/travenly-cam-feed/SourceList.h"

#include <algorithm>

namespace feed {
namespace {

// A name a shell passes as one word, unquoted, and that the option parser takes back whole.
bool pastesWhole(const std::string& name) {
    // The empty check matters: all_of is true of an empty string, which would leave nothing to
    // paste.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == '+' || c == '@' ||
               c == ',' || c == '=';
    });
}

// Text for the human half of a line: control characters a peer may have put in a description
// do not reach the terminal.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would compare below
        // 0x20; unsigned, they are kept.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
    }
    return out;
}

}  // namespace

std::vector<std::string> sourceLines(const std::vector<PipeWireVideoSource>& pipewire,
                                     const std::vector<CaptureDevice>& devices) {
    std::vector<std::string> lines;
    for (const PipeWireVideoSource& source : pipewire) {
        if (source.name == backends::pipewire::kOutputNodeName) {
            continue;
        }
        const bool byName = pastesWhole(source.name);
        // With neither a pasteable name nor a serial there is nothing to print that would select
        // this node.
        if (!byName && source.serial.empty()) {
            continue;
        }
        // A node "cam0" gives "pipewire:cam0"; one named "My Cam" with serial 57 gives
        // "pipewire:57", as the space would split the word.
        std::string line = "pipewire:" + (byName ? source.name : source.serial) + "\t";
        // The name standing in for an empty description is cleaned too, since it may be one that
        // pastesWhole turned down.
        line += printable(source.description.empty() ? source.name : source.description);
        if (!source.serial.empty()) {
            line += " (PipeWire, serial " + source.serial + ")";
        }
        lines.push_back(std::move(line));
    }
    for (const CaptureDevice& device : devices) {
        if (!pastesWhole(device.path)) {
            continue;
        }
        lines.push_back("camera:" + device.path + "\t" +
                        printable(device.card.empty() ? device.path : device.card) + " (V4L2)");
    }
    return lines;
}

host::Result<PipeWireVideoSource> findPipeWireSource(
    const std::string& target, const std::vector<PipeWireVideoSource>& sources) {
    const auto byName =
        std::find_if(sources.begin(), sources.end(),
                     [&](const PipeWireVideoSource& s) { return s.name == target; });
    const auto bySerial =
        std::find_if(sources.begin(), sources.end(),
                     [&](const PipeWireVideoSource& s) { return s.serial == target; });
    // A name wins over a serial: for target "57", a node named "57" is taken even if another has
    // serial 57. With no match on either, this is sources.end().
    const auto found = byName != sources.end() ? byName : bySerial;
    if (found == sources.end()) {
        return host::failure(
            "no PipeWire video source is named " + target +
            " or has it as its serial (travenly-cam-feed --list-sources shows those there are)");
    }
    // Checked on the node found rather than on `target`, so the output is refused when given by
    // its serial as well.
    if (found->name == backends::pipewire::kOutputNodeName) {
        return host::failure(
            std::string("it is Travenly Cam's own output, which would feed the camera its own "
                        "frames"));
    }
    return *found;
}

}  // namespace feed
