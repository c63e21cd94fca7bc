#include "ot/Node.h"

#include <algorithm>

namespace ot {

void Node::onEventGenerated(Event&, Node&) {}

Event* Node::getEvent(unsigned int) { return nullptr; }

Event* Node::getEventNearTime(double) { return nullptr; }

Event* Node::getEventAtTime(double) { return nullptr; }

void Node::updateObservers(Event& event) {
    for (Node* observer : observers_) observer->onEventGenerated(event, *this);
}

void Node::addObserver(Node* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

}  // namespace ot
