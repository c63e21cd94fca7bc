/*
 * Reads and writes the XML text of remote-control commands with pugixml, builds the XML replies
 * and escapes their text, and takes the text out of a STRING message body. All of it works on
 * strings in memory.
 */
#include "IgtlCommand.h"

#include <pugixml.hpp>

namespace ot {

std::string IgtlCommand::parse(const std::string& text, const std::string& name,
                               IgtlCommand& command) {
    // Clears any attributes left from an earlier use of the same object.
    command = IgtlCommand();
    command.name = name;
    // Text that is empty or only whitespace skips XML parsing and gives a command with no
    // attributes.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
        if (!parsed) return std::string("command text is not XML (") + parsed.description() + ")";
        const pugi::xml_node root = doc.document_element();
        // Only the root element's attributes are read; child elements are ignored. Name from the
        // attribute is used only when the `name` argument was empty.
        for (const pugi::xml_attribute a : root.attributes()) {
            const std::string key = a.name();
            if (key == "Name") {
                if (command.name.empty()) command.name = a.value();
            } else {
                command.attributes[key] = a.value();
            }
        }
    }
    if (command.name.empty()) return "command without a name";
    return {};
}

std::string IgtlCommand::toXml() const {
    std::string xml = "<Command Name=\"" + escape(name) + "\"";
    // Attributes come out in the map's key order, each value escaped.
    for (const auto& [key, value] : attributes) xml += " " + key + "=\"" + escape(value) + "\"";
    return xml + "/>";
}

std::string IgtlCommand::reply(bool result, const std::string& message,
                               const std::string& elements) {
    // `elements` is inserted as given, so it must already be well-formed XML.
    return std::string("<Command><Result>") + (result ? "true" : "false") + "</Result><Message>" +
           escape(message) + "</Message>" + elements + "</Command>";
}

std::string IgtlCommand::escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string IgtlCommand::readString(const std::vector<unsigned char>& content, std::string& text) {
    if (content.size() < 4)
        return "STRING of " + std::to_string(content.size()) + " bytes, shorter than its header";
    // The length is the big-endian u16 in bytes 2 and 3; the encoding in bytes 0 and 1 is not
    // checked. Bytes 00 03 00 05 then "hello" give length 5; bytes after the length are ignored.
    const std::size_t length = (std::size_t(content[2]) << 8) | content[3];
    if (length > content.size() - 4)
        return "STRING text of " + std::to_string(length) + " bytes, only " +
               std::to_string(content.size() - 4) + " in the message";
    text.assign(reinterpret_cast<const char*>(content.data() + 4), length);
    return {};
}

}  // namespace ot
