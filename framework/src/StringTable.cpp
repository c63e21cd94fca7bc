/*
 * Maps string keys to string values and records which keys were read, so unreadKeys can list
 * attributes nobody looked at. Reads go through read_ and readAll_ pointers, which lets the const
 * lookups still mark keys. scanInt reads an integer from attribute text.
 */
#include "ot/StringTable.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ot {

const std::string& StringTable::get(const std::string& key) const {
    // A missing key returns a reference to this static empty string, which stays valid after the
    // call.
    static const std::string empty;
    read_->insert(key);
    auto it = table_.find(key);
    return it == table_.end() ? empty : it->second;
}

void StringTable::put(const std::string& key, const std::string& value) { table_[key] = value; }

bool StringTable::containsKey(const std::string& key) const {
    read_->insert(key);
    return table_.count(key) != 0;
}

const std::map<std::string, std::string>& StringTable::entries() const {
    *readAll_ = true;
    return table_;
}

std::vector<std::string> StringTable::unreadKeys() const {
    std::vector<std::string> keys;
    if (*readAll_) return keys;
    for (const auto& entry : table_)
        if (!read_->count(entry.first)) keys.push_back(entry.first);
    return keys;
}

void StringTable::remove(const std::string& key) { table_.erase(key); }

bool scanInt(const std::string& text, int& value) {
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts prefixes: "0x1F" gives 31 and "010" gives 8. Trailing text is ignored, so
    // "12abc" gives 12.
    long v = std::strtol(p, &end, 0);
    if (end == p) return false;
    // Out-of-range values are clamped to the int limits instead of failing.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    return true;
}

}  // namespace ot
