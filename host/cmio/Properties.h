/*
 * Stores the properties of a provider, device or stream in a map from string key to a value of one
 * of four types. The derived classes add no data of their own: their setters write under a fixed
 * key through set, and their getters read it back through text, integer or time. A value of an
 * unexpected type is therefore stored without complaint and shows up as absent only in the typed
 * getters. Nothing here locks, so an object that one thread changes while others use it needs a
 * guard from its owner.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "host/media/Time.h"

namespace host::cmio {

using PropertyKey = std::string;
using PropertySet = std::set<PropertyKey>;

// The property keys the extension answers.
namespace property {
// Being inline, each key is one string shared by the whole program, however many files include
// this header.
inline const PropertyKey providerName = "CMIOExtensionPropertyProviderName";
inline const PropertyKey providerManufacturer = "CMIOExtensionPropertyProviderManufacturer";
inline const PropertyKey deviceTransportType = "CMIOExtensionPropertyDeviceTransportType";
inline const PropertyKey deviceModel = "CMIOExtensionPropertyDeviceModel";
inline const PropertyKey streamActiveFormatIndex = "CMIOExtensionPropertyStreamActiveFormatIndex";
inline const PropertyKey streamFrameDuration = "CMIOExtensionPropertyStreamFrameDuration";
inline const PropertyKey streamSinkBufferQueueSize =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline const PropertyKey streamSinkBuffersRequiredForStartup =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline const PropertyKey streamSinkBufferUnderrunCount =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline const PropertyKey streamSinkEndOfData = "CMIOExtensionPropertyStreamSinkEndOfData";
}  // namespace property

// A property's value as it crosses the host boundary; a peer may send any of these for any key.
using PropertyValue = std::variant<std::int64_t, double, std::string, media::Time>;

// Property states made from an empty dictionary, values then set one by one.
class PropertyStates {
  public:
    PropertyStates() = default;
    // Takes the map as it is, with no check of keys or value types.
    explicit PropertyStates(std::map<PropertyKey, PropertyValue> states)
        : states_(std::move(states)) {}

    // Replaces an earlier value under the key, even one of another type.
    void set(const PropertyKey& key, PropertyValue value) { states_[key] = std::move(value); }
    // True whatever type the value has, so has can be true while integer, text and time all return
    // nullopt.
    bool has(const PropertyKey& key) const { return states_.count(key) != 0; }
    const PropertyValue* find(const PropertyKey& key) const;
    std::optional<std::int64_t> integer(const PropertyKey& key) const;
    std::optional<std::string> text(const PropertyKey& key) const;
    std::optional<media::Time> time(const PropertyKey& key) const;
    bool empty() const { return states_.empty(); }
    std::size_t size() const { return states_.size(); }
    // Refers to the live map, so it shows later set calls and must not outlive this object.
    const std::map<PropertyKey, PropertyValue>& states() const { return states_; }

  private:
    std::map<PropertyKey, PropertyValue> states_;
};

class CMIOExtensionProviderProperties : public PropertyStates {
  public:
    using PropertyStates::PropertyStates;
    void setName(std::string name) { set(property::providerName, std::move(name)); }
    void setManufacturer(std::string m) { set(property::providerManufacturer, std::move(m)); }
    std::optional<std::string> name() const { return text(property::providerName); }
    std::optional<std::string> manufacturer() const { return text(property::providerManufacturer); }
};

class CMIOExtensionDeviceProperties : public PropertyStates {
  public:
    using PropertyStates::PropertyStates;
    // Stored as std::int64_t, the one alternative integer() accepts; any other would make
    // transportType() come back empty.
    void setTransportType(std::int64_t t) { set(property::deviceTransportType, t); }
    void setModel(std::string model) { set(property::deviceModel, std::move(model)); }
    std::optional<std::int64_t> transportType() const {
        return integer(property::deviceTransportType);
    }
    std::optional<std::string> model() const { return text(property::deviceModel); }
};

// The underrun count and end-of-data keys have no accessors here and go through set and the
// general getters.
class CMIOExtensionStreamProperties : public PropertyStates {
  public:
    using PropertyStates::PropertyStates;
    void setActiveFormatIndex(std::int64_t i) { set(property::streamActiveFormatIndex, i); }
    void setFrameDuration(media::Time d) { set(property::streamFrameDuration, d); }
    void setSinkBufferQueueSize(std::int64_t n) { set(property::streamSinkBufferQueueSize, n); }
    void setSinkBuffersRequiredForStartup(std::int64_t n) {
        set(property::streamSinkBuffersRequiredForStartup, n);
    }
    // The active format index, when one is set and is an integer.
    std::optional<std::int64_t> activeFormatIndex() const {
        // The range is not checked: an index of -1 comes back as -1, so the caller compares it
        // with its own format list before using it.
        return integer(property::streamActiveFormatIndex);
    }
    std::optional<media::Time> frameDuration() const { return time(property::streamFrameDuration); }
    std::optional<std::int64_t> sinkBufferQueueSize() const {
        return integer(property::streamSinkBufferQueueSize);
    }
    std::optional<std::int64_t> sinkBuffersRequiredForStartup() const {
        return integer(property::streamSinkBuffersRequiredForStartup);
    }
};

}  // namespace host::cmio
