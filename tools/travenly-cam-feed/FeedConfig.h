#pragma once

#include <optional>
#include <string>

#include "tools/travenly-cam-feed/FeedOptions.h"

namespace feed {

// The feed's configuration file: $XDG_CONFIG_HOME/travenly-cam/feed.conf (else
// ~/.config/travenly-cam/feed.conf), a key file:
//
//   [feed]
//   source=image:/home/me/away.png
//   mirror=true
//
// Empty when neither variable is set to an absolute path.
std::string configPath(const char* configHome, const char* home);

struct Config {
    std::optional<Source> source;  // none: the file is absent or names none
    std::string error;             // what is wrong with the file, naming it; empty when nothing
};

// Reads the file at `path`. An absent file is no error: the feed shows its default.
Config readConfig(const std::string& path);

}  // namespace feed
