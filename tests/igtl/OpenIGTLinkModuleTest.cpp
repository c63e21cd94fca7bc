/*
 * Checks how OpenIGTLinkConfig and OpenIGTLinkSink elements are parsed and refused, without a
 * running server. configError registers the module as a factory and as the handler of
 * <OpenIGTLinkConfig>, then parses an XML string under the name c.xml. It returns the ConfigError
 * text and hands back, through its second argument, whatever was printed to standard error.
 * Refused sinks report their reason there, while OpenIGTLinkConfig mistakes put it in the error
 * itself. Bad inputs must produce errors that start with the file and line; accepted values must
 * produce no error at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "OpenIGTLinkModule.h"
#include "ot/Context.h"

namespace {

// Parses `xml` with an OpenIGTLinkModule registered; returns the ConfigError
// text and what went to standard error (the reason of a refused node).
std::string configError(const std::string& xml, std::string& stderrText) {
    ot::OpenIGTLinkModule module;
    ot::Context context(1);
    context.addFactory(module);
    context.addModule("OpenIGTLinkConfig", module);
    // Capture starts before parsing, so a refused node's reason is caught. Because ConfigError is
    // handled, GetCapturedStderr ends the capture on both the success and the failure path.
    testing::internal::CaptureStderr();
    // error stays empty when parsing succeeds, and DefaultsAndAcceptedValues expects exactly that.
    std::string error;
    try {
        context.parseConfigurationString(xml, "c.xml");
    } catch (const ot::ConfigError& e) {
        error = e.what();
    }
    stderrText = testing::internal::GetCapturedStderr();
    return error;
}

}  // namespace

TEST(OpenIGTLinkModule, ConfigurationMistakesNameTheLineAndTheReason) {
    const std::string config = "<configuration><OpenIGTLinkConfig port=\"0\"/></configuration>\n";
    struct Case {
        const char* what;
        std::string xml;
        std::string error;   // expected in the ConfigError
        std::string reason;  // expected on standard error, if any
    } cases[] = {
        {"name of 21 characters", config + "<OpenIGTLinkSink name=\"ABCDEFGHIJKLMNOPQRSTU\"/>",
         "c.xml:2: element 'OpenIGTLinkSink' was not built",
         "name 'ABCDEFGHIJKLMNOPQRSTU' must be 1 to 20 printable ASCII characters"},
        {"no name", config + "<OpenIGTLinkSink/>", "c.xml:2:", "name '' must be 1 to 20"},
        {"name with a tab", config + "<OpenIGTLinkSink name=\"a&#9;b\"/>",
         "c.xml:2:", "must be 1 to 20"},
        {"name with a non-ASCII letter", config + "<OpenIGTLinkSink name=\"Nadel\xc3\xa4\"/>",
         "c.xml:2:", "must be 1 to 20"},
        {"two sinks of one name",
         config + "<OpenIGTLinkSink name=\"A\"/>\n<OpenIGTLinkSink name=\"A\"/>",
         "c.xml:3:", "name 'A' is already used"},
        {"scale not a number", config + "<OpenIGTLinkSink name=\"A\" scale=\"mm\"/>",
         "c.xml:2:", "scale 'mm' is not a number above 0"},
        {"scale 0", config + "<OpenIGTLinkSink name=\"A\" scale=\"0\"/>", "c.xml:2:", "scale '0'"},
        {"two spacings", config + "<OpenIGTLinkSink name=\"A\" spacing=\"1 1\"/>",
         "c.xml:2:", "spacing '1 1' is not one or three numbers above 0"},
        {"four spacings", config + "<OpenIGTLinkSink name=\"A\" spacing=\"1 1 1 1\"/>",
         "c.xml:2:", "spacing"},
        {"spacing 0", config + "<OpenIGTLinkSink name=\"A\" spacing=\"1 0 1\"/>",
         "c.xml:2:", "spacing"},
        {"sink without the module", "<OpenIGTLinkSink name=\"A\"/>",
         "c.xml:1:", "no OpenIGTLinkConfig element in <configuration>"},
        {"coordinates in lower case",
         "<configuration>\n<OpenIGTLinkConfig port=\"0\" coordinates=\"ras\"/></configuration>",
         "c.xml:2: OpenIGTLinkConfig: coordinates 'ras' is neither LPS", ""},
        {"port too large", "<configuration>\n<OpenIGTLinkConfig port=\"70000\"/></configuration>",
         "c.xml:2: OpenIGTLinkConfig: port '70000' is not a port number", ""},
        {"maxClients 0",
         "<configuration>\n<OpenIGTLinkConfig port=\"0\" maxClients=\"0\"/></configuration>",
         "c.xml:2: OpenIGTLinkConfig: maxClients '0' is not a number from 1 to 1000", ""},
        {"address of another machine (no packets: the bind fails)",
         "<configuration>\n<OpenIGTLinkConfig port=\"0\" host=\"192.0.2.1\"/></configuration>",
         "c.xml:2: OpenIGTLinkConfig: cannot listen on 192.0.2.1:0: Cannot assign requested "
         "address",
         ""},
        {"two elements",
         "<configuration><OpenIGTLinkConfig port=\"0\"/>\n<OpenIGTLinkConfig "
         "port=\"0\"/></configuration>",
         "c.xml:2: OpenIGTLinkConfig: only one OpenIGTLinkConfig element is allowed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        const std::string error =
            configError("<TrackingServer>" + c.xml + "</TrackingServer>", err);
        // Position 0 means the error must begin with the expected text, so the c.xml:<line> prefix
        // is checked, not just found somewhere.
        EXPECT_EQ(error.find(c.error), 0u) << error;
        // An empty reason is found at position 0 of any text, so cases without a standard-error
        // reason pass this check.
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

TEST(OpenIGTLinkModule, DefaultsAndAcceptedValues) {
    std::string err;
    EXPECT_EQ(
        configError(
            "<TrackingServer><configuration><OpenIGTLinkConfig port=\"0\" host=\"0.0.0.0\" "
            "maxClients=\"0x10\"/></configuration>"
            "<OpenIGTLinkSink name=\"Stylus To Tracker\" scale=\"1000\" spacing=\"0.5 0.5 3\"/>"
            "<OpenIGTLinkSink name=\"ABCDEFGHIJKLMNOPQRST\" spacing=\"0.8\"/></TrackingServer>",
            err),
        "")
        << err;
}
