#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ot/EventAttribute.h"

namespace ot {

// A measurement passed along the graph: a pose with a confidence and a time, and
// any number of named, typed attributes. Copies are deep: each copy has its own
// attributes (values that share storage, such as images, keep sharing it).
class Event {
public:
    Event();
    Event(const Event& other);
    Event& operator=(const Event& other);
    Event(Event&&) noexcept = default;
    Event& operator=(Event&&) noexcept = default;
    ~Event() = default;

    std::vector<float>& getPosition() { return position_; }              // x, y, z
    const std::vector<float>& getPosition() const { return position_; }
    std::vector<float>& getOrientation() { return orientation_; }        // x, y, z, w
    const std::vector<float>& getOrientation() const { return orientation_; }
    void setPosition(const std::vector<float>& p);
    void setOrientation(const std::vector<float>& q);
    float& getConfidence() { return confidence_; }
    float getConfidence() const { return confidence_; }
    double& time() { return time_; }      // milliseconds since the epoch
    double time() const { return time_; }
    void timeStamp();                     // time = now

    bool hasAttribute(const std::string& name) const;
    bool delAttribute(const std::string& name);
    const std::map<std::string, std::unique_ptr<EventAttributeBase>>& attributes() const {
        return attributes_;
    }
    EventAttributeBase& getAttributeBase(const std::string& name);

    // The value of attribute `name`. Throws std::invalid_argument when absent
    // or of another type.
    template <typename T>
    T& getAttribute(const std::string& name) {
        auto it = attributes_.find(name);
        if (it == attributes_.end())
            throw std::invalid_argument("event does not have attribute called '" + name + "'");
        return typed<T>(name, *it->second);
    }
    template <typename T>
    const T& getAttribute(const std::string& name) const {
        return const_cast<Event*>(this)->getAttribute<T>(name);
    }
    // As above, but an absent attribute is first added with `defaultValue`.
    template <typename T>
    T& getAttribute(const std::string& name, const T& defaultValue) {
        if (!hasAttribute(name)) setAttribute<T>(name, defaultValue);
        return getAttribute<T>(name);
    }
    // Creates the attribute when absent, then copies `value` in.
    template <typename T>
    void setAttribute(const std::string& name, const T& value) {
        auto it = attributes_.find(name);
        if (it == attributes_.end()) {
            std::unique_ptr<EventAttributeBase> attr = makeAttribute(typeid(T));
            if (!attr) attr.reset(new EventAttribute<T>());
            it = attributes_.emplace(name, std::move(attr)).first;
        }
        typed<T>(name, *it->second) = value;
    }

private:
    template <typename T>
    static T& typed(const std::string& name, EventAttributeBase& attr) {
        if (attr.valueType() != typeid(T)) throw wrongType(name, typeid(T));
        return static_cast<EventAttribute<T>&>(attr).value;
    }
    static std::invalid_argument wrongType(const std::string& name, const std::type_info& type);
    static std::unique_ptr<EventAttributeBase> makeAttribute(const std::type_info& type);

    std::vector<float> position_;
    std::vector<float> orientation_;
    float confidence_ = 1.0f;
    double time_ = 0.0;
    std::map<std::string, std::unique_ptr<EventAttributeBase>> attributes_;
};

}  // namespace ot
