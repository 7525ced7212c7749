#pragma once

#include "tools/travenly-cam-feed/FeedOptions.h"

namespace feed {

// Runs the feed: opens the source, follows the camera's notifications on the session bus and
// its input node in PipeWire, and runs the source only while someone watches. Returns the exit
// status: 0 after SIGINT or SIGTERM, 1 when the source cannot be opened or fails. Called on the
// main thread with SIGINT and SIGTERM blocked in every thread; it waits for them there.
int runFeed(const Options& options);

}  // namespace feed
