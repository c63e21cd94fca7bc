#include "ot/Node.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace ot {

void Node::onEventGenerated(Event&, Node&) {}

Event* Node::getEvent(unsigned int) { return nullptr; }

Event* Node::getEventNearTime(double) { return nullptr; }

Event* Node::getEventAtTime(double) { return nullptr; }

void Node::updateObservers(Event& event) {
    for (Node* observer : observers_) {
        // A node that fails on one event must not end the run: every other
        // device and node goes on, and so does this one with the next event.
        try {
            observer->onEventGenerated(event, *this);
        } catch (const std::exception& e) {
            observer->reportFailure(e.what());
        } catch (const std::string& e) {  // the device layers' text exceptions
            observer->reportFailure(e);
        } catch (const char* e) {
            observer->reportFailure(e ? e : "(no text)");
        } catch (...) {
            observer->reportFailure("an exception of unknown type");
        }
    }
}

void Node::reportFailure(const std::string& what) {
    // A node failing on every event of a 1 kHz source would otherwise flood the log.
    const long long failures = failures_.add(1);
    if (failures == 0) return;
    std::cerr << "ot:" << (type_.empty() ? std::string("node") : type_);
    if (configLine_ > 0) std::cerr << " (" << configFile_ << ":" << configLine_ << ")";
    std::cerr << " failed on an event: " << what << "; the event goes no further from it";
    if (failures > 1) std::cerr << " (" << failures << " failed events since the last report)";
    std::cerr << std::endl;
}

void Node::addObserver(Node* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

}  // namespace ot
