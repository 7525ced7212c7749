#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace feed {

// Where the feed's stream stands with the camera.
enum class Link {
    noPipeWire,  // PipeWire cannot be reached
    refused,     // PipeWire runs but its socket refuses this process: waiting changes nothing
    waiting,     // PipeWire runs, the camera's input node is absent or not linked yet
    linked,      // linked to the camera's input node
};

// Decides when the source runs and what the user is told, from what the feed has learnt of the
// camera. The source runs while the stream is linked and someone watches; with no session bus
// nobody can say whether someone watches, so it runs whenever the stream is linked. Each event
// yields the status line to print, empty when there is nothing new to say. Not thread-safe:
// the feed's control queue owns it.
class FeedPolicy {
  public:
    explicit FeedPolicy(std::string sourceName) : sourceName_(std::move(sourceName)) {}

    std::string busChecked(bool available);
    // The bus connection was lost: from now on, as without a bus.
    std::string busLost();
    std::string consumersStarted();
    // The last consumer left: the source keeps running for a grace (`graceTime`), since a
    // consumer that reopens the camera (the V4L2 wrapper does on every open) stops and starts
    // within milliseconds, and a real webcam would be closed and opened again for it. The
    // caller calls graceEnded with the generation once the grace has passed.
    std::string consumersStopped();
    // The grace of that generation has passed: the source pauses unless someone came back.
    std::string graceEnded(std::uint64_t generation);
    std::string linkChanged(Link link);
    // The source was switched (a reload): its name in the lines from now on.
    void setSourceName(std::string name) { sourceName_ = std::move(name); }

    static constexpr auto graceTime = std::chrono::seconds(2);

    // True while the source should run and its frames go out.
    bool feeding() const { return link_ == Link::linked && (!bus_ || watching_ || inGrace_); }
    // Whether a grace runs now, and which one.
    bool inGrace() const { return inGrace_; }
    std::uint64_t graceGeneration() const { return graceGeneration_; }
    // True when the stream has just (re)linked and the camera should be asked who watches.
    bool bus() const { return bus_; }

  private:
    std::string watchLine(bool capital) const;

    std::string sourceName_;
    bool bus_ = true;
    bool watching_ = false;
    bool inGrace_ = false;
    std::uint64_t graceGeneration_ = 0;
    Link link_ = Link::waiting;
    // False until the first link event: the state at start is worth a line too.
    bool linkKnown_ = false;
    // Set once an absence has been reported, cleared when the stream links again, so that an
    // outage is reported once however its states change while it lasts.
    bool absenceReported_ = false;
    bool everLinked_ = false;
};

}  // namespace feed
