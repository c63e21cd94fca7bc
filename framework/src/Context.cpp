/*
 * Reads an XML configuration whose root must be TrackingServer. It initialises the registered
 * modules from its configuration sections, builds the node graph from the other elements, and
 * later runs the modules' main loop. Impl holds the file name and a line index during a parse, so
 * every error and unused-attribute warning names file:line. The context owns the nodes it built,
 * except those a factory keeps, and resolves Ref links only after the whole graph exists.
 */
#include "ot/Context.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <pugixml.hpp>
#include <sstream>

#include "ot/ConfigNode.h"
#include "ot/FrameworkNodeFactory.h"
#include "ot/RunControl.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

// Pass time-out of the main loop when no device wakes it: modules that poll in
// pullEvent still get about twenty passes a second, an idle server sleeps.
constexpr int kIdleWaitMs = 50;

// Node elements are built recursively; deeper nesting than any real graph has is
// refused instead of running out of stack.
constexpr int kMaxNodeDepth = 1000;

// Maps a byte offset in the text to a 1-based line number by recording where each newline is.
class LineIndex {
public:
    explicit LineIndex(const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') newlines_.push_back(static_cast<std::ptrdiff_t>(i));
    }
    int lineOf(std::ptrdiff_t offset) const {
        return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                                    newlines_.begin());
    }

private:
    std::vector<std::ptrdiff_t> newlines_;
};

StringTable attributesOf(const pugi::xml_node& element) {
    StringTable table;
    for (const pugi::xml_attribute& a : element.attributes()) table.put(a.name(), a.value());
    return table;
}

}  // namespace

struct Context::Impl {
    FrameworkNodeFactory frameworkFactory;
    std::string file;
    // Points at the parse's local LineIndex, so it is valid only while parseConfigurationString
    // runs.
    const LineIndex* lines = nullptr;
    // A Ref child seen while building is resolved once every id is known, so a Ref may name a node
    // defined later in the file.
    struct PendingRef {
        Node* observer;
        std::string id;
        int line;
    };
    std::vector<PendingRef> refs;

    // An attribute no module or node asked for is most likely misspelt: the
    // run goes on, with a warning that says where.
    void warnUnread(const pugi::xml_node& element, const StringTable& attributes) const {
        for (const std::string& key : attributes.unreadKeys())
            std::cerr << "warning: " << file << ":" << lines->lineOf(element.offset_debug())
                      << ": element '" << element.name() << "': attribute '" << key
                      << "' is not used by any module or node (misspelt?)" << std::endl;
    }

    // Throws a ConfigError prefixed with the file name and the element's line, so callers never
    // continue past it.
    [[noreturn]] void fail(const pugi::xml_node& where, const std::string& problem) const {
        throw ConfigError(file + ":" + std::to_string(lines->lineOf(where.offset_debug())) + ": " +
                          problem);
    }
};

// Run control and the global status board are reset. The framework factory goes first in the list,
// so it gets the first chance at every node element.
Context::Context(int) : impl_(new Impl) {
    RunControl::installSignalHandlers();
    RunControl::reset();
    StatusBoard::global().clear();
    factories_.push_back(&impl_->frameworkFactory);
}

// Deletes nodes newest first, skipping any node whose factory keeps ownership.
Context::~Context() {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
        if (!(*it)->ownedByFactory()) delete *it;
}

void Context::addModule(const std::string& elementName, Module& module) {
    modules_.emplace_back(elementName, &module);
}

void Context::addModule(Module& module) {
    // No element has an empty name, so no configuration element reaches it.
    modules_.emplace_back(std::string(), &module);
}

void Context::addFactory(NodeFactory& factory) { factories_.push_back(&factory); }

void Context::parseConfiguration(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError(file + ": cannot read configuration file: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError(file + ": cannot read configuration file: " + std::strerror(errno));
    parseConfigurationString(text.str(), file);
}

void Context::parseConfigurationString(const std::string& xml, const std::string& name) {
    LineIndex lines(xml);
    impl_->file = name;
    impl_->lines = &lines;
    // Clearing here drops any Ref links left by an earlier parse that threw.
    impl_->refs.clear();

    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed)
        throw ConfigError(name + ":" + std::to_string(lines.lineOf(parsed.offset)) +
                          ": malformed XML: " + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (!root) throw ConfigError(name + ":1: no root element");
    if (std::string(root.name()) != "TrackingServer")
        impl_->fail(root, "root element is '" + std::string(root.name()) + "', expected 'TrackingServer'");

    // Modules first: nodes may need their module initialised (an open tracker, say).
    for (pugi::xml_node section : root.children("configuration")) {
        for (pugi::xml_node element : section.children()) {
            if (element.type() != pugi::node_element) continue;
            // Only the first module added under an element name receives it. A second
            // configuration element with the same name inits that same module again.
            auto it = std::find_if(modules_.begin(), modules_.end(),
                                   [&](const auto& m) { return m.first == element.name(); });
            if (it == modules_.end())
                impl_->fail(element, "unknown module configuration element '" +
                                         std::string(element.name()) + "'");
            StringTable attributes = attributesOf(element);
            ConfigNode config(element.name(), attributes, name, lines.lineOf(element.offset_debug()));
            it->second->init(attributes, &config);
            impl_->warnUnread(element, attributes);
        }
    }

    // Nodes in document order; a node observes the nodes built from its children.
    std::function<Node*(const pugi::xml_node&, int)> build = [&](const pugi::xml_node& element,
                                                                 int depth) -> Node* {
        // Top-level elements start at depth 1, so 1000 nested levels are accepted and the 1001st
        // fails.
        if (depth > kMaxNodeDepth)
            impl_->fail(element,
                        "nodes nested deeper than " + std::to_string(kMaxNodeDepth) + " levels");
        std::string elementName = element.name();
        StringTable attributes = attributesOf(element);
        Node* node = nullptr;
        try {
            // Factories are asked in order, and the first non-null node wins. A factory that does
            // not know the name returns null.
            for (NodeFactory* factory : factories_)
                if ((node = factory->buildNode(elementName, attributes)) != nullptr) break;
        } catch (const ConfigError& e) {
            // A factory knows what is wrong, the context where it is written.
            impl_->fail(element, e.what());
        }
        if (!node)
            impl_->fail(element, "element '" + elementName +
                                     "' was not built: no module or factory accepts it (a refused "
                                     "node says why above)");
        // The context holds the node from here on, so the destructor still handles it if a later
        // check on this element throws.
        nodes_.push_back(node);
        node->setType(elementName);
        node->setConfigLocation(name, lines.lineOf(element.offset_debug()));
        std::string id = attributes.get("id");
        // Only non-empty ids are registered, so an element without an id can never be the target
        // of a Ref.
        if (!id.empty()) {
            if (nodesById_.count(id)) impl_->fail(element, "duplicate id '" + id + "'");
            node->setId(id);
            nodesById_[id] = node;
        }
        impl_->warnUnread(element, attributes);
        for (pugi::xml_node child : element.children()) {
            if (child.type() != pugi::node_element) continue;
            if (std::string(child.name()) == "Ref") {
                // The Ref's observer is this node. A Ref without an id records the empty text and
                // later fails as an unknown id.
                impl_->refs.push_back({node, child.attribute("id").value(),
                                       lines.lineOf(child.offset_debug())});
                continue;
            }
            // Each child element becomes a source node that this node observes, so events flow
            // from child to parent.
            Node* source = build(child, depth + 1);
            source->setParent(node);
            source->addObserver(node);
        }
        return node;
    };
    for (pugi::xml_node element : root.children()) {
        if (element.type() != pugi::node_element) continue;
        std::string elementName = element.name();
        if (elementName == "configuration") continue;
        if (elementName == "Ref") impl_->fail(element, "a Ref must be inside the node that observes it");
        build(element, 1);
    }
    // Every node exists now. Each Ref makes its observer listen to the named node, and its error
    // uses the line stored while building.
    for (const Impl::PendingRef& ref : impl_->refs) {
        auto it = nodesById_.find(ref.id);
        if (it == nodesById_.end())
            throw ConfigError(name + ":" + std::to_string(ref.line) + ": Ref to unknown id '" +
                              ref.id + "'");
        it->second->addObserver(ref.observer);
    }
    impl_->refs.clear();
    impl_->lines = nullptr;
}

// Starts every module, then repeats pull, publish and the stop query until run control or a module
// asks to stop. Every module is closed afterwards, even after a failure, and the first exception,
// from the loop or from a close, is rethrown.
void Context::run() {
    std::exception_ptr error;
    try {
        for (auto& m : modules_) m.second->start();
        while (!RunControl::stopRequested()) {
            for (auto& m : modules_) m.second->pullEvent();
            for (auto& m : modules_) m.second->publishEvents();
            bool stop = false;
            // Calling stop() before the || makes every module's stop() run on each pass, not only
            // those before the first true one.
            for (auto& m : modules_) stop = m.second->stop() || stop;
            if (stop) break;
            RunControl::wait(kIdleWaitMs);
        }
    } catch (...) {
        error = std::current_exception();
    }
    for (auto& m : modules_) {
        try {
            m.second->close();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    // A failure recorded through RunControl is reported only when no exception was thrown.
    if (RunControl::failed()) throw std::runtime_error(RunControl::failure());
}

Node* Context::findNode(const std::string& id) const {
    auto it = nodesById_.find(id);
    return it == nodesById_.end() ? nullptr : it->second;
}

}  // namespace ot
