#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "placeholder/Placeholder.h"

// The arguments of travenly-cam-card and what it does with them.
namespace card {

struct Request {
    placeholder::Message message = placeholder::Message::openApp;
    double seconds = 0;
    std::string out;
    std::int64_t width = 1280;
    std::int64_t height = 720;
};

// The request, or the one-line reason why the arguments make none.
struct Parsed {
    std::optional<Request> request;
    std::string error;
    bool help = false;     // --help: no request
    bool version = false;  // --version: no request
};

Parsed parseArguments(const std::vector<std::string>& arguments);

// The text of --help.
std::string helpText();

// Renders the card and writes it as an 8-bit RGBA PNG, colours un-premultiplied; an empty
// string on success, else the one-line reason.
std::string renderCard(const Request& request);

// The whole command: 0 on success, 2 with a line on stderr on any error.
int run(const std::vector<std::string>& arguments);

}  // namespace card
