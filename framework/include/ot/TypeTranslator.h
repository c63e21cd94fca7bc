#pragma once

#include <map>
#include <mutex>
#include <string>

namespace ot {

// Maps run-time type names (typeid(T).name()) to generic names such as "int" or
// "ZarUdidImage", and back.
class TypeTranslator {
public:
    TypeTranslator();
    // The generic name of a run-time type name; the type name itself when unknown.
    std::string getGenericName(const std::string& typeName) const;
    // The run-time type name of a generic name; empty when unknown.
    std::string getTypeName(const std::string& genericName) const;
    void add(const std::string& genericName, const std::string& typeName);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> genericByType_;
    std::map<std::string, std::string> typeByGeneric_;
};

}  // namespace ot
