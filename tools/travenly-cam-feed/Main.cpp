// travenly-cam-feed: shows a test pattern, a colour, a picture, a video or a real camera as the
// camera "Travenly Cam", and does work only while some application watches it.
#include <gst/gst.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/travenly-cam-feed/FeedOptions.h"
#include "tools/travenly-cam-feed/FeedRun.h"

#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker. GLib and the libraries it loads allocate in their constructors, and
// fontconfig and Pango (the pattern's clock) keep caches, for the life of the process, in forms
// the checker cannot follow. Stacks are unwound in full, so that these are told from the feed's
// own allocations, which pass through g_malloc too.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libharfbuzz.so\n";
}
#endif

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask and the stop signals reach
    // only the main thread's wait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = feed::parseOptions(arguments);
    if (const auto* message = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "travenly-cam-feed: %s\nTry 'travenly-cam-feed --help'.\n",
                     message->c_str());
        return 2;
    }
    const auto& options = std::get<feed::Options>(parsed);
    if (options.help) {
        std::fputs(feed::helpText().c_str(), stdout);
        return 0;
    }

    // Frames are a few megabytes each; kept on the heap rather than mapped and unmapped per frame,
    // which would fault every page of every frame in again.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);

    gst_init(nullptr, nullptr);
    const int status = feed::runFeed(options);
    gst_deinit();
    return status;
}
