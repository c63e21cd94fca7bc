/*
 * An event carries a position, an orientation quaternion, a confidence, a time and the named
 * attributes it owns. A copy duplicates every attribute through the attribute registry.
 */
#include "ot/Event.h"

#include "ot/OSUtils.h"

namespace ot {

// Position starts at the origin and orientation at the identity quaternion, stored x, y, z, w with
// w last.
Event::Event() : position_(3, 0.0f), orientation_{0.0f, 0.0f, 0.0f, 1.0f} {}

Event::Event(const Event& other)
    : position_(other.position_),
      orientation_(other.orientation_),
      confidence_(other.confidence_),
      time_(other.time_) {
    // Each attribute is rebuilt by its generic name and given the source's value, so the copy
    // shares no attribute object with the original. An attribute whose generic name is not
    // registered makes the copy throw.
    for (const auto& [name, attr] : other.attributes_) {
        std::unique_ptr<EventAttributeBase> copy = EventAttributeBase::create(attr->genericName());
        copy->assignFrom(*attr);
        attributes_.emplace(name, std::move(copy));
    }
}

Event& Event::operator=(const Event& other) {
    if (this != &other) {
        Event copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Event::setPosition(const std::vector<float>& p) {
    // Missing components become 0 and any beyond three are ignored: {1, 2} stores (1, 2, 0).
    for (std::size_t i = 0; i < 3; ++i) position_[i] = i < p.size() ? p[i] : 0.0f;
}

void Event::setOrientation(const std::vector<float>& q) {
    // Missing components fall back to the identity: {0.5} stores (0.5, 0, 0, 1).
    for (std::size_t i = 0; i < 4; ++i) orientation_[i] = i < q.size() ? q[i] : (i == 3 ? 1.0f : 0.0f);
}

void Event::timeStamp() { time_ = OSUtils::currentTime(); }

bool Event::hasAttribute(const std::string& name) const { return attributes_.count(name) != 0; }

bool Event::delAttribute(const std::string& name) { return attributes_.erase(name) != 0; }

EventAttributeBase& Event::getAttributeBase(const std::string& name) {
    auto it = attributes_.find(name);
    if (it == attributes_.end())
        throw std::invalid_argument("event does not have attribute called '" + name + "'");
    return *it->second;
}

// Returns the exception for the caller to throw, naming the type by its generic name.
std::invalid_argument Event::wrongType(const std::string& name, const std::type_info& type) {
    return std::invalid_argument("attribute called '" + name + "' is not of type '" +
                                 EventAttributeBase::translator.getGenericName(type.name()) + "'");
}

std::unique_ptr<EventAttributeBase> Event::makeAttribute(const std::type_info& type) {
    std::string generic = EventAttributeBase::translator.getGenericName(type.name());
    // A type that was never registered yields null instead of an exception.
    if (!EventAttributeBase::isRegistered(generic)) return nullptr;
    return EventAttributeBase::create(generic);
}

}  // namespace ot
