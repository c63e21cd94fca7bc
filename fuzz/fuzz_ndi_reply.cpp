// Arbitrary bytes as an NDI reply line: through the CRC check, stripping and
// error-code handling, and through the handle-list, tool-identity and
// tracking-data parsers; and as a binary BX reply, as sent and with its
// header's CRC and length made right. The NDI layers report failures as thrown std::string
// texts; any other exception escapes and is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "NDICommands.h"

namespace {

void check(bool ok, const char* what, const std::string& input) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s (%zu-byte input)\n", what, input.size());
        std::abort();
    }
}

// The line as the device frames it: text, CRC, terminator.
std::string framed(const std::string& text) {
    return text + ot::NDICommands::computeCrc(text.data(), static_cast<int>(text.size())) + "\n";
}

void checkLine(const std::string& line) {
    const std::size_t n = line.size();
    for (bool crcCheck : {false, true}) {
        try {
            std::string reply = ot::NDICommands::checkReply(line, crcCheck);
            check(reply == (n >= 5 ? line.substr(0, n - 5) : line),
                  "reply is not the line stripped", line);
            check(reply.compare(0, 5, "ERROR") != 0, "error reply passed as data", line);
            if (crcCheck)
                check(ot::NDICommands::computeCrc(line.data(), static_cast<int>(n - 5)) ==
                          line.substr(n - 5, 4),
                      "line with a wrong CRC accepted", line);
        } catch (const std::string&) {
        }
    }
    // A correctly framed line never fails its CRC check and comes back as sent.
    try {
        check(ot::NDICommands::checkReply(framed(line), true) == line, "framed text changed", line);
    } catch (const std::string& failure) {
        check(failure != ot::NDICommands::kCrcError, "correct CRC rejected", line);
        check(line.compare(0, 5, "ERROR") == 0, "data reply raised a failure", line);
    }
}

void parseReply(const std::string& reply) {
    try {
        std::vector<std::string> handles;
        ot::NDICommands::parseHandleList(reply, "02", handles);
        check(handles.size() == std::strtoul(reply.substr(0, 2).c_str(), nullptr, 16),
              "handle count differs from the announced count", reply);
        for (const std::string& h : handles)
            check(h.size() == 2, "handle not two characters", reply);
    } catch (const std::string&) {
    }
    try {
        std::string id = ot::NDICommands::parseToolId(reply, "0A0001");
        check(id.size() <= 23, "tool identity longer than its field", reply);
        check(id.empty() || (id.front() != ' ' && id.back() != ' '), "tool identity not trimmed",
              reply);
    } catch (const std::string&) {
    }
    try {
        std::vector<ot::NDIToolData> records;
        int status = ot::NDICommands::parseTrackingData(reply, records);
        check(status >= 0 && status <= 3, "system status code out of range", reply);
        check(records.size() == std::strtoul(reply.substr(0, 2).c_str(), nullptr, 16),
              "record count differs from the announced count", reply);
        for (const ot::NDIToolData& r : records)
            check(r.valid + r.disabled + r.missing == 1,
                  "record not exactly one of valid, disabled, missing", reply);
    } catch (const std::string&) {
    }
}

void parseBinary(const std::string& reply) {
    for (bool crcCheck : {false, true}) {
        try {
            std::vector<ot::NDIToolData> records;
            int status = ot::NDICommands::parseBinaryTrackingData(reply, crcCheck, records);
            check(status >= 0 && status <= 3, "system status code out of range", reply);
            check(reply.size() > 6 && records.size() == static_cast<unsigned char>(reply[6]),
                  "record count differs from the announced count", reply);
            for (const ot::NDIToolData& r : records)
                check(r.valid + r.disabled + r.missing == 1,
                      "record not exactly one of valid, disabled, missing", reply);
        } catch (const std::string&) {
        }
    }
}

// The bytes as the body of a BX reply with a sound header and both CRCs.
std::string binaryFramed(const std::string& body) {
    auto crc = [](const std::string& bytes) {
        return static_cast<unsigned>(std::strtoul(
            ot::NDICommands::computeCrc(bytes.data(), static_cast<int>(bytes.size()), false)
                .c_str(),
            nullptr, 16));
    };
    std::string reply = "\xC4\xA5";
    reply += static_cast<char>(body.size() & 0xFF);
    reply += static_cast<char>((body.size() >> 8) & 0xFF);
    unsigned h = crc(reply);
    reply += static_cast<char>(h & 0xFF);
    reply += static_cast<char>(h >> 8);
    unsigned b = crc(body);
    return reply + body + static_cast<char>(b & 0xFF) + static_cast<char>(b >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parsers print device errors and status; the output is of no use here.
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    checkLine(line);
    // The parsers see what checkReply hands on; an unchecked strip keeps most inputs.
    parseReply(line);
    try {
        parseReply(ot::NDICommands::checkReply(line, false));
    } catch (const std::string&) {
    }
    parseBinary(line);
    if (size <= 0xFFFF) parseBinary(binaryFramed(line));
    return 0;
}
