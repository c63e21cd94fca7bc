#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ot {

// A remote-control command as navigation software sends it: a name and
// attributes, in XML such as <Command Name="StartRecording"
// OutputFilename="a.jsonl"/>, carried by a COMMAND message or by a STRING
// named CMD_<id>. Plain functions of text, no I/O.
struct IgtlCommand {
    std::string name;
    std::map<std::string, std::string> attributes;  // without Name

    // Reads the XML text of a command. `name` (the COMMAND message's command
    // name field) wins over the root element's Name attribute; an empty text
    // is a command without attributes. Returns an empty text, or why the text
    // is not a command (not XML, no name).
    static std::string parse(const std::string& text, const std::string& name,
                             IgtlCommand& command);
    // The command as XML text, the form parse reads.
    std::string toXml() const;

    // The reply text: <Command><Result>true|false</Result><Message>...</Message>
    // followed by `elements` (XML elements with more detail)</Command>.
    static std::string reply(bool result, const std::string& message,
                             const std::string& elements = "");
    // `text` with &, <, > and " escaped, for element text and attribute
    // values in double quotes.
    static std::string escape(const std::string& text);

    // STRING content: u16 encoding, u16 length, the text. Returns an empty
    // text, or why the bytes are not a STRING.
    static std::string readString(const std::vector<unsigned char>& content, std::string& text);
};

}  // namespace ot
