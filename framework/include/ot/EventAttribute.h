#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <typeinfo>

#include "ot/EventAttributeBase.h"

namespace ot {

// An attribute holding one value of type T. The built-in types (int, float,
// double, bool, std::string) are registered by the framework; other types are
// registered by whoever defines them, or specialise this template.
template <typename T>
class EventAttribute : public EventAttributeBase {
public:
    EventAttribute() : name_(translator.getGenericName(typeid(T).name())) {}
    explicit EventAttribute(const T& v) : value(v), name_(translator.getGenericName(typeid(T).name())) {}

    EventAttributeBase& assignFrom(const EventAttributeBase& other) override {
        if (auto* o = dynamic_cast<const EventAttribute<T>*>(&other)) value = o->value;
        return *this;
    }
    std::ostream& writeText(std::ostream& out) const override { return out << value; }
    std::istream& readText(std::istream& in) override { return in >> value; }
    const std::type_info& valueType() const override { return typeid(T); }
    const std::string& genericName() const override { return name_; }

    T& get() { return value; }
    void set(const T& v) { value = v; }

    T value{};

private:
    std::string name_;
};

}  // namespace ot
