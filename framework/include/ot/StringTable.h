#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ot {

// The attributes of one configuration element, by name. A table remembers
// which keys get and containsKey asked for, shared with its copies, so that
// the context can warn about attributes nobody reads (a misspelt name).
class StringTable {
public:
    // The text of `key`; the empty text when the attribute is absent.
    const std::string& get(const std::string& key) const;
    void put(const std::string& key, const std::string& value);
    bool containsKey(const std::string& key) const;
    void remove(const std::string& key);
    std::size_t size() const { return table_.size(); }
    // Reading the entries counts as reading every key.
    const std::map<std::string, std::string>& entries() const;
    // The keys present that no get, containsKey or entries has asked for.
    std::vector<std::string> unreadKeys() const;

private:
    std::map<std::string, std::string> table_;
    std::shared_ptr<std::set<std::string>> read_ = std::make_shared<std::set<std::string>>();
    std::shared_ptr<bool> readAll_ = std::make_shared<bool>(false);
};

// The C conversion " %i": leading white space skipped, optional sign, decimal,
// 0x-hexadecimal or 0-octal, text after the number ignored. Returns false (and
// leaves `value` alone) when the text does not begin with a number. Values
// outside the int range are clamped instead of being undefined.
bool scanInt(const std::string& text, int& value);

}  // namespace ot
