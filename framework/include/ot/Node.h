#pragma once

#include <string>
#include <vector>

#include "ot/DropCounter.h"
#include "ot/Event.h"

namespace ot {

// A node of the data-flow graph. Sources hand events to the nodes that observe
// them with updateObservers; those receive them in onEventGenerated.
class Node {
public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    virtual void setParent(Node* parent) { parent_ = parent; }
    virtual ~Node() = default;
    virtual int isEventSource() { return 0; }
    virtual void onEventGenerated(Event& event, Node& generator);
    virtual int isEventQueue() { return 0; }
    virtual Event* getEvent(unsigned int index = 0);
    virtual Event* getEventNearTime(double time);
    virtual unsigned int getSize() { return 0; }
    virtual int isTimeDependend() { return 0; }
    virtual Event* getEventAtTime(double time);
    virtual int isNodePort() { return 0; }

    // Hands `event` to every observer in the order they were added, on the calling thread.
    // An exception escaping an observer is caught there: the observer's failure is
    // logged on standard error (at most one line a second per observer, naming its
    // element, file and line), that observer's observers do not get the event,
    // and the other observers do.
    void updateObservers(Event& event);
    // `observer` receives this node's events from now on. Adding the same observer twice has no effect.
    void addObserver(Node* observer);
    const std::vector<Node*>& observers() const { return observers_; }

    Node* getParent() const { return parent_; }
    const std::string& getId() const { return id_; }
    void setId(const std::string& id) { id_ = id; }
    const std::string& getType() const { return type_; }
    void setType(const std::string& type) { type_ = type; }
    // The configuration file and line of the node's element, for messages (line 0: none).
    void setConfigLocation(const std::string& file, int line) {
        configFile_ = file;
        configLine_ = line;
    }

    // True when the factory that built the node keeps and deletes it itself;
    // the context then leaves it alone when it destroys its graph.
    bool ownedByFactory() const { return ownedByFactory_; }

protected:
    void setOwnedByFactory() { ownedByFactory_ = true; }

private:
    void reportFailure(const std::string& what);

    Node* parent_ = nullptr;
    std::vector<Node*> observers_;
    std::string id_;
    std::string type_;
    bool ownedByFactory_ = false;
    std::string configFile_;
    int configLine_ = 0;
    DropCounter failures_;  // events this node failed on, for the rate-limited report
};

}  // namespace ot
