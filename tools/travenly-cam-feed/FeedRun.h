#pragma once

#include <functional>

#include "tools/travenly-cam-feed/FeedConfig.h"
#include "tools/travenly-cam-feed/FeedOptions.h"

namespace feed {

// Runs the feed: opens the source, follows the camera's notifications on the session bus and
// its input node in PipeWire, and runs the source only while someone watches. Returns the exit
// status: 0 after SIGINT or SIGTERM, 1 when the source cannot be opened or fails, 3 when
// PipeWire refuses it. Called on the main thread with SIGINT, SIGTERM and SIGHUP blocked in
// every thread; it waits for them there. On SIGHUP it asks `reread` for the source to show now
// and switches to it, the stream staying linked; a source that cannot be opened is said, and
// the one shown goes on.
int runFeed(const Options& options, std::function<Config()> reread);

}  // namespace feed
