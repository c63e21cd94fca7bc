#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ot/Module.h"
#include "ot/Node.h"
#include "ot/NodeFactory.h"

namespace ot {

// A configuration mistake: the text names the file, the line and the problem.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the graph from a configuration file and runs the main loop. It does
// not own modules or factories; it owns the nodes it built (except those their
// factory keeps).
class Context {
public:
    explicit Context(int init = 1);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void addModule(const std::string& elementName, Module& module);
    // A module without a configuration element: never initialised, but
    // started, passed and closed with the others, after those added before it.
    void addModule(Module& module);
    void addFactory(NodeFactory& factory);

    // Reads the file: initialises the modules named under <configuration>, then
    // builds the node elements. Throws ConfigError for a mistake in the file;
    // failures of modules and factories pass through unchanged.
    void parseConfiguration(const std::string& file);
    // The same for a text, `name` standing for the file in messages.
    void parseConfigurationString(const std::string& xml, const std::string& name = "<string>");

    // start on every module, then passes of pullEvent and publishEvents until a
    // stop is requested or a module's stop answers non-zero, then close on every
    // module. A failure in start, a pass or a device thread ends the loop the
    // same way and is then thrown again (device-thread failures as std::runtime_error).
    void run();

    // The node with id `id`, or nullptr.
    Node* findNode(const std::string& id) const;
    const std::vector<Node*>& nodes() const { return nodes_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::pair<std::string, Module*>> modules_;
    std::vector<NodeFactory*> factories_;
    std::vector<Node*> nodes_;
    std::map<std::string, Node*> nodesById_;
};

}  // namespace ot
