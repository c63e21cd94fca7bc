/*
 * Maps generic type names both ways to the names typeid reports, which depend on the compiler,
 * with both maps under one mutex. The constructor seeds int, float, double, bool and string. add
 * overwrites both directions.
 */
#include "ot/TypeTranslator.h"

#include <typeinfo>

namespace ot {

TypeTranslator::TypeTranslator() {
    add("int", typeid(int).name());
    add("float", typeid(float).name());
    add("double", typeid(double).name());
    add("bool", typeid(bool).name());
    add("string", typeid(std::string).name());
}

std::string TypeTranslator::getGenericName(const std::string& typeName) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = genericByType_.find(typeName);
    // An unknown type name is returned unchanged rather than as an empty string.
    return it == genericByType_.end() ? typeName : it->second;
}

std::string TypeTranslator::getTypeName(const std::string& genericName) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = typeByGeneric_.find(genericName);
    // An unknown generic name gives an empty string.
    return it == typeByGeneric_.end() ? std::string() : it->second;
}

void TypeTranslator::add(const std::string& genericName, const std::string& typeName) {
    std::lock_guard<std::mutex> guard(mutex_);
    genericByType_[typeName] = genericName;
    typeByGeneric_[genericName] = typeName;
}

}  // namespace ot
