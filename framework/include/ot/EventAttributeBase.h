#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ot/TypeTranslator.h"

namespace ot {

// A named value on an event. Concrete types derive from EventAttribute<T>.
class EventAttributeBase {
public:
    using Creator = EventAttributeBase* (*)();

    virtual ~EventAttributeBase() = default;
    // Copies the value of `other` when it holds the same type; otherwise does nothing.
    virtual EventAttributeBase& assignFrom(const EventAttributeBase& other) = 0;
    virtual std::ostream& writeText(std::ostream& out) const = 0;
    virtual std::istream& readText(std::istream& in) = 0;
    virtual const std::type_info& valueType() const = 0;
    virtual const std::string& genericName() const = 0;
    // Numbers a viewer may show instead of the whole value (an image's sizes,
    // say); empty for plain values.
    virtual std::vector<std::pair<std::string, long long>> describe() const { return {}; }

    // Registers a value type under its generic name; registering again replaces the creator.
    static void registerType(const std::string& genericName, const std::type_info& type,
                             Creator creator);
    // A new attribute of the registered generic name; throws std::invalid_argument
    // for a name nobody registered.
    static std::unique_ptr<EventAttributeBase> create(const std::string& genericName);
    static bool isRegistered(const std::string& genericName);

    static TypeTranslator translator;
};

}  // namespace ot
