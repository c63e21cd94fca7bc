/*
 * Turns one event-log line, a single JSON object, into a ReplayRecord with a small
 * recursive-descent reader. Reader keeps a cursor into a borrowed line, skips JSON whitespace
 * before every token and keeps only the first error, with a 1-based column. parse walks the
 * top-level keys, fills the fixed fields, gives each member of "attributes" to attribute(), which
 * picks the replay type from the number's text, and skips unknown keys whole. parseReplayRecord
 * resets the record first and copies the error out.
 */
#include "ReplayRecord.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ot {

namespace {

// Nested values deeper than this (inside an attribute object) are refused
// instead of recursing without bound.
constexpr int kMaxDepth = 32;

// The text is held by reference, so the string given to the constructor must outlive the Reader;
// parseReplayRecord passes its own argument.
class Reader {
public:
    explicit Reader(const std::string& text) : s_(text), at_(0) {}

    void blanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n'))
            ++at_;
    }
    bool atEnd() {
        blanks();
        return at_ == s_.size();
    }
    // Consumes c only when it is the next token; on false only whitespace was used, so a caller
    // can test another character.
    bool take(char c) {
        blanks();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Gives '\0' at the end of the text, which starts no value, so skipValue falls through to
    // number and reports "expected a number".
    char peek() {
        blanks();
        return at_ < s_.size() ? s_[at_] : '\0';
    }

    // Decodes the escapes into UTF-8 bytes and copies other bytes of 0x20 and above unchanged;
    // running out of text gives "unterminated string".
    bool string(std::string& out) {
        if (!take('"')) return fail("expected a string");
        out.clear();
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            // A raw tab or newline inside quotes is refused; JSON needs them escaped.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) break;
            const char e = s_[at_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = 0;
                    if (!hex4(code)) return fail("bad \\u escape");
                    if (code >= 0xD800 && code < 0xDC00) {
                        unsigned low = 0;
                        if (at_ + 1 < s_.size() && s_[at_] == '\\' && s_[at_ + 1] == 'u') {
                            at_ += 2;
                            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                                return fail("bad surrogate pair");
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            return fail("bad surrogate pair");
                        }
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return fail("bad surrogate pair");
                    }
                    utf8(code, out);
                    break;
                }
                default:
                    return fail("bad escape in a string");
            }
        }
        return fail("unterminated string");
    }

    // A JSON number (or null for a value that was not finite). `literal` gets its text.
    bool number(double& out, std::string* literal = nullptr) {
        blanks();
        if (s_.compare(at_, 4, "null") == 0) {
            at_ += 4;
            out = std::numeric_limits<double>::quiet_NaN();
            if (literal) literal->assign("null");
            return true;
        }
        // The grammar is checked by hand before strtod sees the text, so "-1.5e3" gives 1500 with
        // the literal "-1.5e3", while "1." or "1e" fails.
        const std::size_t begin = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        if (!digits()) return fail("expected a number");
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return fail("expected digits after '.'");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return fail("expected digits in an exponent");
        }
        const std::string text = s_.substr(begin, at_ - begin);
        out = std::strtod(text.c_str(), nullptr);
        if (literal) *literal = text;
        return true;
    }

    // Skips any value (used for attribute objects and unknown keys).
    bool skipValue(int depth) {
        // Depth is 1 for an attribute value and grows by one per enclosing object or array, so at
        // most 32 levels are walked.
        if (depth > kMaxDepth) return fail("values nested too deeply");
        const char c = peek();
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            take(c);
            if (take(close)) return true;
            do {
                if (c == '{') {
                    std::string key;
                    if (!string(key)) return false;
                    if (!take(':')) return fail("expected ':'");
                }
                if (!skipValue(depth + 1)) return false;
            } while (take(','));
            return take(close) || fail(std::string("expected '") + close + "'");
        }
        for (const char* word : {"true", "false"}) {
            if (s_.compare(at_, std::strlen(word), word) == 0) {
                at_ += std::strlen(word);
                return true;
            }
        }
        double ignored;
        return number(ignored);
    }

    bool fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at column " + std::to_string(at_ + 1);
        return false;
    }
    const std::string& error() const { return error_; }

private:
    bool digits() {
        const std::size_t begin = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > begin;
    }
    bool hex4(unsigned& code) {
        // Exactly four hex digits of either case, so "00e9" gives 0xE9; with fewer than four
        // characters left it fails without moving the cursor.
        if (at_ + 4 > s_.size()) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<unsigned>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Writes a code point as one to four UTF-8 bytes; 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) then
    // 0xA9 (0x80 | 0xE9 & 0x3F).
    static void utf8(unsigned code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    const std::string& s_;
    std::size_t at_;
    std::string error_;
};

// Reads an array of exactly count numbers into out as floats; a short or long array fails with
// "needs N numbers", and a null element stores NaN.
bool numbers(Reader& in, float* out, int count, const char* key) {
    if (!in.take('[')) return in.fail(std::string("\"") + key + "\" is not an array");
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !in.take(','))
            return in.fail(std::string("\"") + key + "\" needs " + std::to_string(count) +
                           " numbers");
        double v;
        if (!in.number(v)) return false;
        out[i] = static_cast<float>(v);
    }
    if (!in.take(']'))
        return in.fail(std::string("\"") + key + "\" needs " + std::to_string(count) + " numbers");
    return true;
}

// Counts the mantissa's digits after any leading zeros, ignoring sign and point: "0.001250" gives
// 4 and "-3.14159265e2" gives 9.
int significantDigits(const std::string& literal) {
    int count = 0;
    bool leading = true;
    for (char c : literal) {
        if (c == 'e' || c == 'E') break;
        if (c < '0' || c > '9') continue;
        if (leading && c == '0') continue;
        leading = false;
        ++count;
    }
    return count;
}

// Adds one member of "attributes"; objects, arrays, true and false are skipped and left out,
// strings become Text, numbers Int, Float or Double.
bool attribute(Reader& in, ReplayRecord& record, const std::string& name) {
    const char c = in.peek();
    if (c == '{' || c == '[' || c == 't' || c == 'f') return in.skipValue(1);
    ReplayRecord::Attribute a;
    a.name = name;
    if (c == '"') {
        a.type = ReplayRecord::Type::Text;
        if (!in.string(a.text)) return false;
    } else {
        std::string literal;
        if (!in.number(a.number, &literal)) return false;
        // An integer literal has no '.', 'e' or 'E' and is not null. "42" is Int 42; "3000000000"
        // lies outside int and becomes Double; "0.5" is Float; "0.1234567891" has ten significant
        // digits and is Double; null has none and is a NaN Float.
        const bool integral =
            literal.find_first_of(".eE") == std::string::npos && literal != "null";
        if (integral && a.number >= INT_MIN && a.number <= INT_MAX) {
            a.type = ReplayRecord::Type::Int;
            a.intValue = static_cast<long long>(a.number);
        } else {
            a.type = integral || significantDigits(literal) > 9 ? ReplayRecord::Type::Double
                                                                : ReplayRecord::Type::Float;
        }
    }
    // A name given twice keeps its last value, as in JSON objects: an event
    // holds one attribute per name, of one type.
    for (auto it = record.attributes.begin(); it != record.attributes.end(); ++it) {
        // Erasing the earlier entry before push_back also moves the name to the place of its last
        // occurrence.
        if (it->name == a.name) {
            record.attributes.erase(it);
            break;
        }
    }
    record.attributes.push_back(std::move(a));
    return true;
}

// A key given twice is read twice and its last value stays; a second "attributes" merges into the
// first by name.
bool parse(Reader& in, ReplayRecord& record) {
    if (!in.take('{')) return in.fail("not a JSON object");
    enum Seen { kNode = 1, kTime = 2, kPosition = 4, kOrientation = 8, kConfidence = 16 };
    int seen = 0;
    if (!in.take('}')) {
        do {
            std::string key;
            if (!in.string(key)) return false;
            if (!in.take(':')) return in.fail("expected ':'");
            if (key == "node") {
                if (!in.string(record.node)) return false;
                seen |= kNode;
            } else if (key == "time") {
                if (!in.number(record.time)) return false;
                // null reads as NaN and is refused here, while in position, orientation and
                // confidence it is kept as NaN.
                if (!std::isfinite(record.time)) return in.fail("\"time\" is not a number");
                seen |= kTime;
            } else if (key == "position") {
                if (!numbers(in, record.position, 3, "position")) return false;
                seen |= kPosition;
            } else if (key == "orientation") {
                if (!numbers(in, record.orientation, 4, "orientation")) return false;
                seen |= kOrientation;
            } else if (key == "confidence") {
                double v;
                if (!in.number(v)) return false;
                record.confidence = static_cast<float>(v);
                seen |= kConfidence;
            } else if (key == "attributes") {
                if (!in.take('{')) return in.fail("\"attributes\" is not an object");
                if (!in.take('}')) {
                    do {
                        std::string name;
                        if (!in.string(name)) return false;
                        if (!in.take(':')) return in.fail("expected ':'");
                        if (!attribute(in, record, name)) return false;
                    } while (in.take(','));
                    if (!in.take('}')) return in.fail("expected '}' after the attributes");
                }
            } else if (!in.skipValue(1)) {
                return false;
            }
        } while (in.take(','));
        if (!in.take('}')) return in.fail("expected '}'");
    }
    // Trailing text is checked before the required keys, so a line with both problems reports the
    // trailing text.
    if (!in.atEnd()) return in.fail("text after the record");
    static const char* const names[] = {"node", "time", "position", "orientation", "confidence"};
    for (int i = 0; i < 5; ++i)
        if (!(seen & (1 << i))) return in.fail(std::string("no \"") + names[i] + "\"");
    return true;
}

}  // namespace

bool parseReplayRecord(const std::string& line, ReplayRecord& record, std::string& error) {
    // Resetting first keeps fields of the previous line out of this one; on failure the record may
    // be partly filled, and on success error is left untouched.
    record = ReplayRecord();
    Reader in(line);
    if (parse(in, record)) return true;
    error = in.error();
    return false;
}

}  // namespace ot
