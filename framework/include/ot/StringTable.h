#pragma once

#include <map>
#include <string>

namespace ot {

// The attributes of one configuration element, by name.
class StringTable {
public:
    // The text of `key`; the empty text when the attribute is absent.
    const std::string& get(const std::string& key) const;
    void put(const std::string& key, const std::string& value);
    bool containsKey(const std::string& key) const;
    void remove(const std::string& key);
    std::size_t size() const { return table_.size(); }
    const std::map<std::string, std::string>& entries() const { return table_; }

private:
    std::map<std::string, std::string> table_;
};

// The C conversion " %i": leading white space skipped, optional sign, decimal,
// 0x-hexadecimal or 0-octal, text after the number ignored. Returns false (and
// leaves `value` alone) when the text does not begin with a number. Values
// outside the int range are clamped instead of being undefined.
bool scanInt(const std::string& text, int& value);

}  // namespace ot
