/*
 * Runs the built server binary as a child process and checks its command-line behaviour end to
 * end: exit codes, exact stdout text, and error and warning lines on stderr. Each case starts a
 * fresh Subprocess, most on a configuration written into a fresh TempDir, and waits at most 10 s
 * for output or for exit. Runs that reach the main loop are ended with a signal and are expected
 * to exit with 0.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "Subprocess.h"

namespace {

// SERVER_BIN comes from the build as a macro, and the usage line must quote it exactly as passed.
const std::string kServer = SERVER_BIN;

}  // namespace

TEST(Entry, WrongArgumentCountPrintsUsage) {
    // Both no argument and two arguments are wrong, and the streamed count (0 or 2) labels any
    // failure.
    const std::vector<std::vector<std::string>> argvs = {{kServer}, {kServer, "a.xml", "b.xml"}};
    for (const auto& argv : argvs) {
        Subprocess p(argv);
        EXPECT_EQ(p.wait(10000), 1) << argv.size() - 1 << " arguments";
        EXPECT_EQ(p.out(), "Usage : " + kServer + " configfile\n") << argv.size() - 1 << " arguments";
    }
}

TEST(Entry, NormalRunPrintsProgressAndEndsWithZeroOnSignal) {
    // SIGINT and SIGTERM must both give the same output and exit code 0.
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        // A configuration with a single sink and no source is enough to reach the main loop.
        dir.write("c.xml", "<TrackingServer><ConsoleSink comment=\"idle\"/></TrackingServer>");
        Subprocess p({kServer, dir.file("c.xml")});
        // Waiting for this line makes the signal arrive in the main loop rather than during
        // start-up.
        ASSERT_TRUE(p.waitForOut("Starting mainloop !\n", 10000)) << p.out() << p.err();
        p.signal(sig);
        EXPECT_EQ(p.wait(10000), 0) << "signal " << sig << ": " << p.err();
        // The whole of stdout, blank line included, is compared, so nothing extra may be printed
        // on the way out.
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
        // Parsing must never be reported complete after a configuration error.
        EXPECT_EQ(p.out().find("Parsing complete."), std::string::npos) << c.what;
    }
}

TEST(Entry, HelpAndVersionPrintAndExitZero) {
    struct Case {
        const char* arg;
        std::string expectedStart;
        const char* mustContain;
    } cases[] = {
        {"--help", "Usage: tracking-server configfile\n", "--version"},
        {"--version", "tracking-server " TRACKING_SERVER_VERSION "\n", ""},
    };
    for (const Case& c : cases) {
        Subprocess p({kServer, c.arg});
        EXPECT_EQ(p.wait(10000), 0) << c.arg;
        // rfind(text, 0) == 0 checks that stdout starts with the expected text.
        EXPECT_EQ(p.out().rfind(c.expectedStart, 0), 0u) << c.arg << ": " << p.out();
        // An empty mustContain is found at position 0 in any output, so for --version only the
        // start of stdout is checked.
        EXPECT_NE(p.out().find(c.mustContain), std::string::npos) << c.arg << ": " << p.out();
        // Help and version must write nothing to stderr.
        EXPECT_EQ(p.err(), "") << c.arg;
    }
    // Any other single argument is a configuration file, even one that looks like an option.
    Subprocess p({kServer, "--verbose"});
    // Exit code 1 with a read error shows the argument was taken as a file name, not rejected as
    // an option.
    EXPECT_EQ(p.wait(10000), 1);
    EXPECT_NE(p.err().find("error: --verbose: cannot read configuration file"), std::string::npos)
        << p.err();
}

// A misspelt attribute is named with file, line and element; the run goes on.
// Log lines name sources from the project root, not the build machine's path.
TEST(Entry, UnreadAttributesWarnAndLogLinesNameProjectFiles) {
    TempDir dir;
    dir.write("c.xml",
              "<TrackingServer>\n"
              "  <configuration>\n"
              "    <EndoScoutConfig host=\"127.0.0.1\" port=\"1\" tiemout=\"5\"/>\n"
              "  </configuration>\n"
              "  <ConsoleSink comment=\"c\" colour=\"red\">\n"
              "    <EndoScoutSource id=\"e\" number=\"1\" toolId=\"x\"/>\n"
              "  </ConsoleSink>\n"
              "</TrackingServer>\n");
    Subprocess p({kServer, dir.file("c.xml")});
    ASSERT_TRUE(p.waitForOut("Starting mainloop !\n", 10000)) << p.out() << p.err();
    const std::string prefix = "warning: " + dir.file("c.xml");
    for (const std::string& line :
         {prefix + ":3: element 'EndoScoutConfig': attribute 'tiemout' is not used",
          prefix + ":5: element 'ConsoleSink': attribute 'colour' is not used",
          prefix + ":6: element 'EndoScoutSource': attribute 'toolId' is not used"})
        EXPECT_NE(p.err().find(line), std::string::npos) << line << "\nin\n" << p.err();
    // Attributes the elements do read must raise no warning.
    for (const char* read : {"'host'", "'port'", "'comment'", "'number'", "'id'"})
        EXPECT_EQ(p.err().find(std::string("attribute ") + read), std::string::npos) << read;
    // The EndoScout connection to port 1 fails and says where in the source.
    EXPECT_TRUE(p.waitForErr("\nsrc/endoscout/EndoScoutModule.cpp:", 10000)) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10000), 0) << p.err();
}
