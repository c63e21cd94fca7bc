/*
 * Keeps the process-wide table from generic attribute names to creator functions, preloaded with
 * int, float, double, bool and string. Other code registers more types here and creates attributes
 * by name.
 */
#include "ot/EventAttributeBase.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "ot/EventAttribute.h"

namespace ot {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, EventAttributeBase::Creator> creators;
};

template <typename T>
EventAttributeBase* createBuiltin() {
    return new EventAttribute<T>();
}

Registry& registry() {
    // Built once on first use and never deleted, so it stays usable while other static objects are
    // torn down.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->creators["int"] = &createBuiltin<int>;
        reg->creators["float"] = &createBuiltin<float>;
        reg->creators["double"] = &createBuiltin<double>;
        reg->creators["bool"] = &createBuiltin<bool>;
        reg->creators["string"] = &createBuiltin<std::string>;
        return reg;
    }();
    return *r;
}

}  // namespace

TypeTranslator EventAttributeBase::translator;

// The type name mapping goes to the translator first. Registering a name again replaces its
// creator.
void EventAttributeBase::registerType(const std::string& genericName, const std::type_info& type,
                                      Creator creator) {
    translator.add(genericName, type.name());
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.creators[genericName] = creator;
}

std::unique_ptr<EventAttributeBase> EventAttributeBase::create(const std::string& genericName) {
    Registry& r = registry();
    Creator creator = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        auto it = r.creators.find(genericName);
        if (it != r.creators.end()) creator = it->second;
    }
    // An unknown name throws invalid_argument; isRegistered is the check that does not throw.
    if (!creator) throw std::invalid_argument("no attribute type registered as '" + genericName + "'");
    return std::unique_ptr<EventAttributeBase>(creator());
}

bool EventAttributeBase::isRegistered(const std::string& genericName) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.creators.count(genericName) != 0;
}

}  // namespace ot
