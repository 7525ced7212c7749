#pragma once

#include <string>

namespace feed {

// Where the feed's stream stands with the camera.
enum class Link {
    noPipeWire,  // PipeWire cannot be reached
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
    std::string consumersStopped();
    std::string linkChanged(Link link);

    // True while the source should run and its frames go out.
    bool feeding() const { return link_ == Link::linked && (!bus_ || watching_); }
    // True when the stream has just (re)linked and the camera should be asked who watches.
    bool bus() const { return bus_; }

  private:
    std::string watchLine(bool capital) const;

    const std::string sourceName_;
    bool bus_ = true;
    bool watching_ = false;
    Link link_ = Link::waiting;
    // False until the first link event: the state at start is worth a line too.
    bool linkKnown_ = false;
    // Set once an absence has been reported, cleared when the stream links again, so that an
    // outage is reported once however its states change while it lasts.
    bool absenceReported_ = false;
    bool everLinked_ = false;
};

}  // namespace feed
