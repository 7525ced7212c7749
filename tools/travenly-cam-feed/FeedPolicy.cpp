#include "tools/travenly-cam-feed/FeedPolicy.h"

namespace feed {

std::string FeedPolicy::busChecked(bool available) {
    bus_ = available;
    if (!available) {
        return "No session bus: cannot tell whether anyone watches, so feeding whenever the "
               "camera is linked";
    }
    return {};
}

std::string FeedPolicy::busLost() {
    if (!bus_) {
        return {};
    }
    bus_ = false;
    // The camera's bus connection does not come back either, so nothing will say again who
    // watches: a source that waited for it would stay paused, or run, for good.
    return "The session bus went away: cannot tell any more whether anyone watches, so feeding "
           "whenever the camera is linked";
}

std::string FeedPolicy::consumersStarted() {
    const bool was = feeding();
    watching_ = true;
    inGrace_ = false;  // back within the grace: it never paused, nothing to say
    if (link_ != Link::linked || !bus_ || was) {
        return {};
    }
    return watchLine(true);
}

std::string FeedPolicy::consumersStopped() {
    const bool was = feeding();
    watching_ = false;
    if (link_ != Link::linked || !bus_ || !was || inGrace_) {
        return {};
    }
    inGrace_ = true;
    ++graceGeneration_;
    return {};  // said when it really pauses
}

std::string FeedPolicy::graceEnded(std::uint64_t generation) {
    if (!inGrace_ || generation != graceGeneration_) {
        return {};
    }
    inGrace_ = false;
    return link_ == Link::linked && bus_ && !watching_ ? watchLine(true) : std::string();
}

std::string FeedPolicy::linkChanged(Link link) {
    if (linkKnown_ && link == link_) {
        return {};
    }
    linkKnown_ = true;
    link_ = link;
    if (link == Link::linked) {
        absenceReported_ = false;
        everLinked_ = true;
        // Until the camera answers, assume nobody watches: a paused source costs nothing and
        // the answer follows at once.
        if (bus_) {
            watching_ = false;
        }
        inGrace_ = false;
        return "Connected to Travenly Cam; " + watchLine(false);
    }
    // Who watched is unknown until the camera is back and asked again.
    watching_ = false;
    inGrace_ = false;
    if (absenceReported_) {
        return {};
    }
    absenceReported_ = true;
    if (link == Link::noPipeWire) {
        return everLinked_ ? "PipeWire went away; waiting for it to come back"
                           : "PipeWire is not running; waiting for it";
    }
    return everLinked_ ? "Travenly Cam went away; waiting for it to come back"
                       : "Waiting for Travenly Cam to start";
}

std::string FeedPolicy::watchLine(bool capital) const {
    if (!bus_) {
        return std::string(capital ? "F" : "f") + "eeding " + sourceName_;
    }
    return watching_
               ? std::string(capital ? "S" : "s") + "omeone is watching: feeding " + sourceName_
               : std::string(capital ? "N" : "n") + "obody is watching: " + sourceName_ + " paused";
}

}  // namespace feed
