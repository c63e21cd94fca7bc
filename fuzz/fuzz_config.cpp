// Configuration text through the framework's parser and graph building. The
// transform elements are built by their own factory (attribute parsing, matrix
// checks), every other element becomes a plain node, and the module elements
// reach modules that only record their init calls, so no device is opened. A ConfigError is the
// expected outcome of a bad file; any other exception escapes and is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "TransformFactory.h"
#include "ot/Context.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

class PlainNodeFactory : public ot::NodeFactory {
public:
    ot::Node* buildNode(const std::string&, ot::StringTable&) override {
        ++built;
        return new ot::Node;
    }
    int built = 0;
};

class RecordingModule : public ot::Module {
public:
    explicit RecordingModule(std::string element) : element_(std::move(element)) {}
    void init(ot::StringTable& attributes, ot::ConfigNode* localTree) override {
        ot::Module::init(attributes, localTree);
        check(localTree != nullptr, "init without its configuration element");
        check(localTree->getName() == element_, "init with another module's element");
        check(localTree->line() >= 1, "configuration element without a line");
        check(localTree->getAttributes().entries() == attributes.entries(),
              "init attributes differ from the element's");
        ++inits;
    }
    int inits = 0;

private:
    std::string element_;
};

// EventLogSink, built by the framework's own factory ahead of ours, opens the file
// its attribute names, and a Transform reads its "file"; the fuzzer must not
// create files, nor read whatever a path names. Checked on the parsed
// document, not the text, since the XML may come in another encoding.
bool namesAFile(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return false;
    struct Finder : pugi::xml_tree_walker {
        bool found = false;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element &&
                (std::string(node.name()) == "EventLogSink" || node.attribute("file")))
                found = true;
            return !found;
        }
    } finder;
    doc.traverse(finder);
    return finder.found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    if (namesAFile(xml)) return 0;

    RecordingModule ndi("NDIConfig"), buttons("SerButtonConfig"), endoscout("EndoScoutConfig"),
        rds("RDSConfig");
    PlainNodeFactory factory;
    ot::TransformFactory transforms;
    ot::Context context;
    context.addModule("NDIConfig", ndi);
    context.addModule("SerButtonConfig", buttons);
    context.addModule("EndoScoutConfig", endoscout);
    context.addModule("RDSConfig", rds);
    context.addFactory(transforms);
    context.addFactory(factory);
    try {
        context.parseConfigurationString(xml, "fuzz.xml");
    } catch (const ot::ConfigError& e) {
        // Messages name the file and the line.
        check(std::string(e.what()).rfind("fuzz.xml:", 0) == 0, "ConfigError without file name");
        return 0;
    }
    int frameworkNodes = 0;  // and transform nodes: not built by the plain factory
    for (ot::Node* node : context.nodes()) {
        check(node != nullptr, "null node in the graph");
        check(!node->getType().empty(), "node without its element name");
        const std::string& type = node->getType();
        if (type == "ConsoleSink" || type == "Transform" || type == "RelativeTransform" ||
            type == "Reference")
            ++frameworkNodes;
        if (!node->getId().empty()) check(context.findNode(node->getId()) == node, "id not found");
        for (ot::Node* observer : node->observers()) check(observer != nullptr, "null observer");
    }
    check(context.nodes().size() == static_cast<std::size_t>(factory.built + frameworkNodes),
          "a built node is missing from the graph");
    return 0;
}
