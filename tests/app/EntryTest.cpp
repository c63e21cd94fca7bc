#include <gtest/gtest.h>
#include <signal.h>

#include "Subprocess.h"

namespace {

const std::string kServer = SERVER_BIN;

}  // namespace

TEST(Entry, WrongArgumentCountPrintsUsage) {
    const std::vector<std::vector<std::string>> argvs = {{kServer}, {kServer, "a.xml", "b.xml"}};
    for (const auto& argv : argvs) {
        Subprocess p(argv);
        EXPECT_EQ(p.wait(10000), 1) << argv.size() - 1 << " arguments";
        EXPECT_EQ(p.out(), "Usage : " + kServer + " configfile\n") << argv.size() - 1 << " arguments";
    }
}

TEST(Entry, NormalRunPrintsProgressAndEndsWithZeroOnSignal) {
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        dir.write("c.xml", "<TrackingServer><ConsoleSink comment=\"idle\"/></TrackingServer>");
        Subprocess p({kServer, dir.file("c.xml")});
        ASSERT_TRUE(p.waitForOut("Starting mainloop !\n", 10000)) << p.out() << p.err();
        p.signal(sig);
        EXPECT_EQ(p.wait(10000), 0) << "signal " << sig << ": " << p.err();
        EXPECT_EQ(p.out(), "Context established.\nParsing complete.\n\nStarting mainloop !\n");
    }
}

TEST(Entry, ConfigurationErrorsExitOneWithOneLine) {
    struct Case {
        const char* what;
        const char* xml;  // nullptr: no file at all
        std::string expected;
    };
    const Case cases[] = {
        {"missing file", nullptr, "c.xml: cannot read configuration file: No such file or directory"},
        {"malformed", "<TrackingServer>\n  <ConsoleSink>\n</TrackingServer>\n", "c.xml:3: malformed XML"},
        {"unknown element", "<TrackingServer>\n  <Nothing/>\n</TrackingServer>\n",
         "c.xml:2: element 'Nothing' was not built"},
        {"refused node", "<TrackingServer>\n<EndoScoutSource number=\"x\"/>\n</TrackingServer>\n",
         "c.xml:2: element 'EndoScoutSource' was not built"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.xml) dir.write("c.xml", c.xml);
        Subprocess p({kServer, dir.file("c.xml")});
        EXPECT_EQ(p.wait(10000), 1) << c.what;
        std::string err = p.err();
        std::string expected = "error: " + dir.file(c.expected);
        EXPECT_NE(err.find(expected), std::string::npos) << c.what << ": stderr was\n" << err;
        EXPECT_EQ(p.out().find("Parsing complete."), std::string::npos) << c.what;
    }
}
