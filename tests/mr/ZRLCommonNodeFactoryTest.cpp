/*
 * Checks how ZRLCommonNodeFactory turns attribute tables into RDSRecon nodes. The "channels" and
 * "threads" attributes are read as C integers: decimal, 0x hexadecimal or leading-zero octal, with
 * leading blanks skipped and trailing text ignored. A value out of range or unreadable yields a
 * null node and a "RDSRecon refused" message on stderr, and only the exact element name is built.
 * The last test goes through a Context whose factories are registered, so an RDSRecon nested in an
 * ImageFileSink becomes an observed child, and a refusal during parsing surfaces as ConfigError.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AceLogCapture.h"
#include "ImageFileSink.h"
#include "RDSRecon.h"
#include "Registration.h"
#include "Subprocess.h"
#include "ZRLCommonNodeFactory.h"
#include "ot/Context.h"

namespace {

// Lets each case write its attributes inline; an empty list gives a table with no entries, which
// is how the "absent" channel case is expressed.
ot::StringTable table(std::initializer_list<std::pair<const char*, const char*>> entries) {
    ot::StringTable t;
    for (const auto& [k, v] : entries) t.put(k, v);
    return t;
}

// "0x10" gives 16 and "010" gives 8, so the base comes from the prefix; " 4 channels" gives 4
// because the leading blank is skipped and the reading stops at the word.
TEST(ZRLCommonNodeFactory, ChannelsAreReadAsCIntegers) {
    struct Case {
        const char* what;
        const char* text;
        int channels;
    } cases[] = {
        {"decimal", "4", 4},           {"hexadecimal", "0x10", 16},
        {"octal", "010", 8},           {"blank, number, word", " 4 channels", 4},
        {"upper bound", "1024", 1024},
    };
    AceLogCapture log;
    ot::ZRLCommonNodeFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": '" + c.text + "'");
        ot::StringTable attributes = table({{"channels", c.text}, {"lineorder", "out_in"}});
        std::unique_ptr<ot::Node> node(factory.buildNode("RDSRecon", attributes));
        auto* recon = dynamic_cast<ot::RDSRecon*>(node.get());
        ASSERT_NE(recon, nullptr);
        EXPECT_EQ(recon->channels(), c.channels);
        EXPECT_EQ(recon->lineorder(), "out_in");
        // No "threads" attribute is given here, so every node must fall back to the default worker
        // count.
        EXPECT_EQ(recon->threads(), ot::RDSRecon::defaultThreads()) << "one worker per core";
    }
}

// Accepted threads lie in 1..256: "256" passes while "257", "0", "-1", a word and the empty string
// are all refused.
TEST(ZRLCommonNodeFactory, ThreadsAreReadAsCIntegersAndRefusedOutsideTheirRange) {
    struct Case {
        const char* text;
        int threads;  // 0: refused
    } cases[] = {{"1", 1},  {"0x3", 3}, {" 7 workers", 7}, {"256", 256}, {"0", 0},
                 {"-1", 0}, {"257", 0}, {"many", 0},       {"", 0}};
    ot::ZRLCommonNodeFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("threads='") + c.text + "'");
        ot::StringTable attributes = table({{"channels", "2"}, {"threads", c.text}});
        // The refusal is reported only on stderr, so it is captured around buildNode and searched
        // for the quoted original text.
        testing::internal::CaptureStderr();
        std::unique_ptr<ot::Node> node(factory.buildNode("RDSRecon", attributes));
        const std::string err = testing::internal::GetCapturedStderr();
        auto* recon = dynamic_cast<ot::RDSRecon*>(node.get());
        if (c.threads == 0) {
            EXPECT_EQ(node, nullptr);
            EXPECT_NE(
                err.find("RDSRecon refused: \"threads\" must be a number from 1 to 256, not '" +
                         std::string(c.text) + "'"),
                std::string::npos)
                << err;
        } else {
            ASSERT_NE(recon, nullptr) << err;
            EXPECT_EQ(recon->threads(), c.threads);
        }
    }
}

// Every case must be refused, including 0x7fffffff, which parses but lies above the 1024 accepted
// in the first test.
TEST(ZRLCommonNodeFactory, RefusesANodeWithoutAUsableChannelCount) {
    struct Case {
        const char* what;
        bool present;
        const char* text;
    } cases[] = {
        {"absent", false, ""}, {"empty", true, ""},      {"a word", true, "four"},
        {"zero", true, "0"},   {"negative", true, "-2"}, {"absurdly many", true, "0x7fffffff"},
    };
    ot::ZRLCommonNodeFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": '" + c.text + "'");
        ot::StringTable attributes = c.present ? table({{"channels", c.text}}) : table({});
        testing::internal::CaptureStderr();
        ot::Node* node = factory.buildNode("RDSRecon", attributes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(node, nullptr);
        // Deleting a null pointer does nothing; the delete only matters if a node was built
        // despite the expectation.
        delete node;
        EXPECT_NE(err.find("RDSRecon refused: \"channels\""), std::string::npos) << err;
        if (c.present) {
            // Checked only when the attribute exists, because an absent attribute has no text to
            // quote.
            EXPECT_NE(err.find(std::string("'") + c.text + "'"), std::string::npos) << err;
        }
    }
}

// The match is exact and case-sensitive: a trailing blank or another element this factory does not
// make gives null, and the empty stderr shows such names are declined silently rather than
// refused.
TEST(ZRLCommonNodeFactory, BuildsOnlyRDSReconByItsExactName) {
    ot::ZRLCommonNodeFactory factory;
    ot::StringTable attributes = table({{"channels", "2"}});
    for (const char* name : {"rdsrecon", "RDSRECON", "RdsRecon", "RDSRecon ", "RDSSource", ""}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        ot::Node* node = factory.buildNode(name, attributes);
        EXPECT_EQ(node, nullptr);
        delete node;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// 'channels' is written as 0x2 to show the same C-integer reading applies when nodes come from
// XML.
TEST(ZRLCommonNodeFactory, RegisteredFactoriesBuildTheNodesOfAConfiguration) {
    AceLogCapture log;
    TempDir dir;
    ot::Context context(1);
    registerNodeFactories(context);
    context.parseConfigurationString(
        "<TrackingServer>"
        "  <ImageFileSink id='files' directory='" +
        dir.file("images/new") +
        "'>"
        "    <RDSRecon id='recon' channels='0x2' lineorder='out_in'/>"
        "  </ImageFileSink>"
        "</TrackingServer>");
    auto* recon = dynamic_cast<ot::RDSRecon*>(context.findNode("recon"));
    ASSERT_NE(recon, nullptr);
    EXPECT_EQ(recon->channels(), 2);
    auto* sink = dynamic_cast<ot::ImageFileSink*>(context.findNode("files"));
    ASSERT_NE(sink, nullptr);
    // Without a prefix attribute the sink names its files "image-" plus a six-digit index under
    // the configured directory.
    EXPECT_EQ(sink->fileName(1), dir.file("images/new") + "/image-000001.png");
    // The nested RDSRecon is wired to its enclosing sink as its only observer.
    ASSERT_EQ(recon->observers().size(), 1u);
    EXPECT_EQ(recon->observers()[0], sink);

    // A fresh context lacks a "channels" attribute on RDSRecon, so the factory's refusal must turn
    // into a thrown ConfigError while its message still reaches stderr.
    ot::Context refusing(1);
    registerNodeFactories(refusing);
    testing::internal::CaptureStderr();
    EXPECT_THROW(refusing.parseConfigurationString(
                     "<TrackingServer>\n<RDSRecon lineorder='out_in'/>\n</TrackingServer>"),
                 ot::ConfigError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RDSRecon refused"), std::string::npos);
}

}  // namespace
