/*
 * Tests the tracking framework that the device modules run in. A Context builds a node graph from
 * XML through registered factories and initialises the modules whose configuration elements
 * appear. Its main loop starts the modules, repeats pull and publish passes until a stop, and
 * closes them. Around that loop the file checks typed event attributes, the EventLogSink's JSON
 * lines and write failures, how exceptions from nodes, device threads and start are handled,
 * background scheduling, DropCounter and scanInt. RecordingNode, TestFactory and RecordingModule
 * record what the framework does to them, so the tests can compare logs and received events.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "Subprocess.h"
#include "ot/Context.h"
#include "ot/DropCounter.h"
#include "ot/EventLogSink.h"
#include "ot/OSUtils.h"
#include "ot/RunControl.h"
#include "ot/ThreadModule.h"

using namespace ot;

namespace {

// Records the events it receives.
class RecordingNode : public Node {
public:
    // A graph node for "Test" elements that keeps every event and its generator, then forwards the
    // event to its own observers.
    explicit RecordingNode(std::string text) : label(std::move(text)) {}
    int isEventSource() override { return 1; }
    void onEventGenerated(Event& event, Node& generator) override {
        received.push_back(event);
        generators.push_back(&generator);
        updateObservers(event);  // pass on, so chains can be checked
    }
    std::string label;
    std::vector<Event> received;
    std::vector<Node*> generators;
};

class TestFactory : public NodeFactory {
public:
    // Returns nullptr for other names, which leaves them to other factories or to a configuration
    // error.
    Node* buildNode(const std::string& name, StringTable& attributes) override {
        if (name != "Test") return nullptr;
        return new RecordingNode(attributes.get("label"));
    }
};

class RecordingModule : public Module {
public:
    // Appends one line per lifecycle call to a log shared with the test; a negative
    // passesBeforeStop never asks to stop.
    explicit RecordingModule(std::vector<std::string>& log, int passesBeforeStop = -1)
        : log_(log), passesLeft_(passesBeforeStop) {}
    void init(StringTable& attributes, ConfigNode* config) override {
        Module::init(attributes, config);
        log_.push_back("init " + attributes.get("value"));
    }
    void start() override { log_.push_back("start"); }
    void pullEvent() override { log_.push_back("pull"); }
    void publishEvents() override { log_.push_back("publish"); }
    // With passesBeforeStop 2 the calls return false, false, then true (2 to 1, 1 to 0, 0 to -1),
    // so three passes run. A negative count is never decremented.
    int stop() override { return passesLeft_ >= 0 && --passesLeft_ < 0; }
    void close() override { log_.push_back("close"); }

private:
    std::vector<std::string>& log_;
    int passesLeft_;
};

// Null when the id is unknown or names another node type.
RecordingNode* node(Context& c, const std::string& id) {
    return dynamic_cast<RecordingNode*>(c.findNode(id));
}

}  // namespace

// Builds sink, then middle, then source, each observing its child. Another node holds two Refs,
// one to a node declared after it, and that later node comes last.
TEST(Graph, ChildrenAreObservedByTheirParentAndRefsAddObservers) {
    TestFactory factory;
    Context context;
    context.addFactory(factory);
    context.parseConfigurationString(R"(<TrackingServer>
  <Test id="sink" label="a">
    <Test id="middle">
      <Test id="source"/>
    </Test>
  </Test>
  <Test id="second"><Ref id="source"/><Ref id="later"/></Test>
  <Test id="later"/>
</TrackingServer>)");
    ASSERT_EQ(context.nodes().size(), 5u);
    EXPECT_EQ(node(context, "sink")->label, "a");
    EXPECT_EQ(context.nodes()[0], context.findNode("sink")) << "nodes are built in document order";

    Event e;
    e.getPosition()[0] = 7.0f;
    // source's observers are middle, its parent, and second, by Ref; middle passes the event on to
    // sink.
    node(context, "source")->updateObservers(e);
    ASSERT_EQ(node(context, "middle")->received.size(), 1u);
    EXPECT_EQ(node(context, "middle")->generators[0], context.findNode("source"));
    ASSERT_EQ(node(context, "sink")->received.size(), 1u) << "events flow up the chain";
    EXPECT_EQ(node(context, "sink")->received[0].getPosition()[0], 7.0f);
    EXPECT_EQ(node(context, "second")->received.size(), 1u) << "Ref makes a second observer";

    // later reaches second only; sink is not among its observers.
    node(context, "later")->updateObservers(e);
    EXPECT_EQ(node(context, "second")->received.size(), 2u) << "a Ref may name a later node";
    EXPECT_EQ(node(context, "sink")->received.size(), 1u);
}

// configured's element comes after the <Node/>, yet the log shows its init before the node is
// built. absent has no element and stays uninitialised.
TEST(Graph, ModulesAreInitialisedOnlyWhenConfiguredAndBeforeNodes) {
    std::vector<std::string> log;
    RecordingModule configured(log), absent(log);
    struct LoggingFactory : NodeFactory {
        std::vector<std::string>& log;
        explicit LoggingFactory(std::vector<std::string>& l) : log(l) {}
        Node* buildNode(const std::string& name, StringTable&) override {
            log.push_back("build " + name);
            return new RecordingNode(name);
        }
    } factory(log);
    Context context;
    context.addFactory(factory);
    context.addModule("OneConfig", configured);
    context.addModule("OtherConfig", absent);
    context.parseConfigurationString(R"(<TrackingServer>
  <Node/>
  <configuration><OneConfig value="x"/></configuration>
</TrackingServer>)");
    EXPECT_EQ(log, (std::vector<std::string>{"init x", "build Node"}));
    EXPECT_TRUE(configured.isInitialized());
    EXPECT_FALSE(absent.isInitialized());
}

TEST(Graph, ConfigurationErrorsNameFileLineAndProblem) {
    std::string deepNesting = "<TrackingServer>";
    for (int i = 0; i < 30000; ++i) deepNesting += "<Test>";
    for (int i = 0; i < 30000; ++i) deepNesting += "</Test>";
    deepNesting += "</TrackingServer>";
    struct Case {
        const char* what;
        const char* xml;
        const char* expected;
    };
    const Case cases[] = {
        {"malformed XML", "<TrackingServer>\n<Test>\n</TrackingServer>", "cfg.xml:3: malformed XML"},
        {"wrong root", "\n<Tracker/>", "cfg.xml:2: root element is 'Tracker'"},
        {"unknown node element", "<TrackingServer>\n\n<Nope/>\n</TrackingServer>",
         "cfg.xml:3: element 'Nope' was not built"},
        {"unknown module", "<TrackingServer><configuration>\n<NoConfig/></configuration></TrackingServer>",
         "cfg.xml:2: unknown module configuration element 'NoConfig'"},
        {"Ref to unknown id", "<TrackingServer>\n<Test>\n<Ref id=\"ghost\"/></Test></TrackingServer>",
         "cfg.xml:3: Ref to unknown id 'ghost'"},
        {"duplicate id", "<TrackingServer><Test id=\"a\"/>\n<Test id=\"a\"/></TrackingServer>",
         "cfg.xml:2: duplicate id 'a'"},
        {"Ref at top level", "<TrackingServer>\n<Ref id=\"a\"/></TrackingServer>",
         "cfg.xml:2: a Ref must be inside"},
        {"nesting deeper than any graph", deepNesting.c_str(), "cfg.xml:1: nodes nested deeper than 1000"},
    };
    for (const Case& c : cases) {
        TestFactory factory;
        Context context;
        context.addFactory(factory);
        try {
            context.parseConfigurationString(c.xml, "cfg.xml");
            ADD_FAILURE() << c.what << ": no error for\n" << c.xml;
        } catch (const ConfigError& e) {
            // rfind at position 0 checks for a prefix, so a message may carry more text after it.
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u)
                << c.what << ": got '" << e.what() << "' for\n" << c.xml;
        }
    }
    Context context;
    try {
        // A file that cannot be read is reported with its path and the system's reason.
        context.parseConfiguration("/nonexistent/config.xml");
        ADD_FAILURE() << "missing file accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/config.xml: cannot read configuration file: No such file or directory");
    }
}

// Attributes are stored with their type. Reading under the wrong type throws invalid_argument even
// with a default. Reading a missing name with a default stores that default. Copies and
// assignments get their own attributes.
TEST(Attributes, TypedValuesAndTheirErrors) {
    Event e;
    e.setAttribute<int>("channel", 3);
    e.setAttribute<std::string>("name", "tool");
    EXPECT_EQ(e.getAttribute<int>("channel"), 3);
    EXPECT_EQ(e.getAttribute<std::string>("name"), "tool");
    EXPECT_EQ(e.attributes().at("channel")->genericName(), "int");

    // Returns the invalid_argument message, or "no error" when the call does not throw.
    auto message = [&](auto call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& ex) {
            return ex.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { e.getAttribute<int>("xsize"); }),
              "event does not have attribute called 'xsize'");
    EXPECT_EQ(message([&] { e.getAttribute<float>("channel"); }),
              "attribute called 'channel' is not of type 'float'");
    EXPECT_EQ(message([&] { e.getAttribute<int>("name", 5); }),
              "attribute called 'name' is not of type 'int'")
        << "a default does not apply to an attribute of another type";

    // xsize was absent, so 256 is returned and also stored.
    EXPECT_EQ(e.getAttribute<int>("xsize", 256), 256);
    EXPECT_TRUE(e.hasAttribute("xsize")) << "reading with a default adds the attribute";

    // Writing through the copy's reference must leave the original at 3.
    Event copy(e);
    copy.getAttribute<int>("channel") = 9;
    EXPECT_EQ(e.getAttribute<int>("channel"), 3) << "copies own their attributes";
    Event assigned;
    assigned = copy;
    EXPECT_EQ(assigned.getAttribute<int>("channel"), 9);
    EXPECT_EQ(assigned.getAttribute<std::string>("name"), "tool");
}

// The registry creates an attribute from its generic type name, and the attribute reads and writes
// its value as text; an unknown name throws.
TEST(Attributes, TextFormRoundTripsThroughTheRegistry) {
    auto attr = EventAttributeBase::create("double");
    std::istringstream in("2.5");
    attr->readText(in);
    std::ostringstream out;
    attr->writeText(out);
    EXPECT_EQ(out.str(), "2.5");
    EXPECT_EQ(attr->valueType(), typeid(double));
    EXPECT_EQ(EventAttributeBase::translator.getGenericName(typeid(std::string).name()), "string");
    EXPECT_THROW(EventAttributeBase::create("NoSuchType"), std::invalid_argument);
}

// Each event gives one object: node name, time with three decimals, position and orientation
// arrays, confidence, then the attributes, with the string's quote escaped.
TEST(EventLog, WritesOneJsonObjectPerEvent) {
    Event e;
    e.setPosition({1.0f, 2.5f, -3.0f});
    e.setOrientation({0.0f, 0.0f, 0.0f, 1.0f});
    e.getConfidence() = 0.5f;
    e.time() = 1234.5;
    e.setAttribute<int>("channel", 2);
    e.setAttribute<float>("gain", 0.25f);
    e.setAttribute<std::string>("tool", "a\"b");
    EXPECT_EQ(EventLogSink::toJson(e, "probe"),
              "{\"node\": \"probe\", \"time\": 1234.500, \"position\": [1, 2.5, -3], "
              "\"orientation\": [0, 0, 0, 1], \"confidence\": 0.5, \"attributes\": "
              "{\"channel\": 2, \"gain\": 0.25, \"tool\": \"a\\\"b\"}}");
}

TEST(EventLog, TimesKeepMicrosecondsAtEpochScale) {
    // Nine significant digits would give both events the same time.
    Event first, second;
    // Thirteen digits before the point and three after need sixteen significant digits to survive;
    // the second event is 20 ms later.
    first.time() = 1797103262123.456;
    second.time() = first.time() + 20.0;
    second.setAttribute<double>("recordedTime", 1797103262123.456);
    second.setAttribute<double>("tenth", 0.1);
    second.setAttribute<float>("gain", 2.0f);  // stays a float for a reader: "2.0", not "2"
    const std::string a = EventLogSink::toJson(first, "n");
    const std::string b = EventLogSink::toJson(second, "n");
    EXPECT_NE(a.find("\"time\": 1797103262123.456,"), std::string::npos) << a;
    EXPECT_NE(b.find("\"time\": 1797103262143.456,"), std::string::npos) << b;
    EXPECT_NE(b.find("\"recordedTime\": 1797103262123.456"), std::string::npos) << b;
    EXPECT_NE(b.find("\"tenth\": 0.1}"), std::string::npos) << b;
    EXPECT_NE(b.find("\"gain\": 2.0,"), std::string::npos) << b;
}

// timeStamp sets the event's time and the second event is 20 ms later. The sink's scope ends
// before the file is read, so both lines are written by then.
TEST(EventLog, EventsTwentyMillisecondsApartAreLoggedTwentyApart) {
    TempDir dir;
    const std::string file = dir.file("log.jsonl");
    {
        EventLogSink sink(file, "n");
        Event e;
        Node source;
        e.timeStamp();
        sink.onEventGenerated(e, source);
        e.time() += 20.0;
        sink.onEventGenerated(e, source);
    }
    std::istringstream lines(readFile(file));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("\"time\": ");
        ASSERT_NE(at, std::string::npos) << line;
        times.push_back(std::stod(line.substr(at + 8)));
    }
    ASSERT_EQ(times.size(), 2u);
    // A tolerance of 0.002 ms is 2 µs, so microseconds must survive the round trip through text.
    EXPECT_NEAR(times[1] - times[0], 20.0, 0.002);
}

namespace {

// Sends standard error to a string while it lives (the framework's messages).
class StderrCapture {
public:
    StderrCapture() : previous_(std::cerr.rdbuf(out_.rdbuf())) {}
    ~StderrCapture() { std::cerr.rdbuf(previous_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::streambuf* previous_;
};

// Searches from one past each match, so overlapping matches count too.
long countOf(const std::string& text, const std::string& needle) {
    long n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// A write that fails is reported once with the system's reason; the lines
// lost meanwhile are counted, reported when writing works again, and the lines
// after that are whole.
TEST(EventLog, AFailedWriteIsReportedOnceAndWritingResumes) {
    struct Case {
        const char* what;
        bool fifo;  // a FIFO whose reader stalls, then drains it; else /dev/full
        const char* error;
    } cases[] = {
        {"full disk", false, "error writing /dev/full: No space left on device"},
        {"stalled reader", true, "Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string file = "/dev/full";
        int reader = -1;
        // The reader end is opened first and without blocking, so the sink can open the FIFO for
        // writing. Nothing reads until the drain below, so the pipe fills.
        if (c.fifo) {
            file = dir.file("log.fifo");
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            reader = open(file.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        StderrCapture err;
        {
            EventLogSink sink(file, "n");
            Node source;
            Event e;
            // Far more than a pipe holds (64 KiB, about 300 lines).
            for (int i = 0; i < 1000; ++i) {
                e.getPosition()[2] = static_cast<float>(i);
                sink.onEventGenerated(e, source);
            }
            // One error line covers all the failed writes, not one per line.
            EXPECT_EQ(countOf(err.text(), "ot:EventLogSink: error writing"), 1) << err.text();
            EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
            const long long lost = sink.linesLost();
            EXPECT_GT(lost, 0);
            if (c.fifo) {
                std::string got;
                char buffer[65536];
                // Drains until the pipe is empty; the writer is still open, so the non-blocking
                // read then fails instead of returning 0.
                for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
                    got.append(buffer, n);
                // The first write after draining succeeds and reports how many lines were lost so
                // far.
                sink.onEventGenerated(e, source);
                for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
                    got.append(buffer, n);
                EXPECT_NE(err.text().find("writing " + file + " works again; " +
                                          std::to_string(lost) + " line(s) lost"),
                          std::string::npos)
                    << err.text();
                std::istringstream lines(got);
                int whole = 0;
                // Every line read must be a whole JSON object: a line is either written entirely
                // or counted as lost.
                for (std::string line; std::getline(lines, line); ++whole)
                    ASSERT_TRUE(line.front() == '{' && line.back() == '}') << line;
                // 1000 events plus the one after draining: each was either read whole or counted
                // lost.
                EXPECT_EQ(whole + lost, 1001);
            }
        }
        // Nothing ever succeeds on /dev/full, so the loss of all 1000 lines is reported only when
        // the sink is destroyed.
        if (!c.fifo) {
            EXPECT_NE(err.text().find("1000 line(s) lost writing /dev/full"), std::string::npos)
                << err.text();
        }
        if (reader >= 0) close(reader);
    }
}

// An exception escaping a node stays at that node: reported with the node's
// element, file and line at most once a second, while the other observers of
// the same source get every event and the run goes on.
TEST(MainLoop, ANodeThatThrowsFailsAloneAndIsReportedOnceASecond) {
    // Throws a std::exception, a std::string or an int by kind; with no kind it forwards the
    // event.
    struct Thrower : Node {
        std::string kind;
        int calls = 0;
        void onEventGenerated(Event& event, Node&) override {
            ++calls;
            if (kind == "exception") throw std::runtime_error("no such attribute");
            if (kind == "text") throw std::string("device said no");
            if (kind == "other") throw 42;
            updateObservers(event);
        }
    };
    struct Factory : NodeFactory {
        std::vector<Thrower*> built;
        Node* buildNode(const std::string& name, StringTable& attributes) override {
            if (name != "Thrower") return nullptr;
            built.push_back(new Thrower);
            built.back()->kind = attributes.get("kind");
            return built.back();
        }
    } factory;
    // Sends a new event from the source node on every publish pass, numbering z from 0.
    struct Source : Module {
        Node* node = nullptr;
        int sent = 0;
        void publishEvents() override {
            Event e;
            e.getPosition()[2] = static_cast<float>(sent++);
            node->updateObservers(e);  // once a main-loop pass, about 20 a second
        }
    } module;
    TestFactory recorders;
    Context context;
    context.addFactory(factory);
    context.addFactory(recorders);
    context.addModule("S", module);
    context.parseConfigurationString(R"(<TrackingServer>
<Test id="source"/>
<Thrower kind="exception"><Ref id="source"/></Thrower>
<Thrower kind="text"><Ref id="source"/></Thrower>
<Thrower kind="other"><Ref id="source"/>
</Thrower>
<Test id="after"><Thrower kind="exception"><Ref id="source"/></Thrower></Test>
<Test id="kept"><Ref id="source"/></Test>
</TrackingServer>)",
                                     "cfg.xml");
    // The node exists only after parsing, and it must be set before the run starts publishing.
    module.node = context.findNode("source");
    StderrCapture err;
    auto done = std::async(std::launch::async, [&] { context.run(); });
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(10000, [&] {
        return std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(1500);
    }));
    RunControl::requestStop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();  // the run was not ended by the exceptions
    // Measured after the run ended, so the time covers every report.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_GT(module.sent, 10);
    // kept observes the same source after the Throwers and still received every event sent.
    EXPECT_EQ(node(context, "kept")->received.size(), static_cast<std::size_t>(module.sent));
    EXPECT_TRUE(node(context, "after")->received.empty()) << "a failed event went on";
    // Each Thrower was called for every event, so a throw does not unhook it.
    for (const Thrower* t : factory.built) EXPECT_EQ(t->calls, module.sent) << t->kind;
    struct Expected {
        const char* line;
    } expected[] = {
        {"ot:Thrower (cfg.xml:3) failed on an event: no such attribute; the event goes no further"},
        {"ot:Thrower (cfg.xml:4) failed on an event: device said no;"},
        {"ot:Thrower (cfg.xml:5) failed on an event: an exception of unknown type;"},
        {"ot:Thrower (cfg.xml:7) failed on an event: no such attribute;"},
    };
    for (const Expected& x : expected) {
        const long reports = countOf(err.text(), x.line);
        EXPECT_GE(reports, 1) << x.line << "\n" << err.text();
        // At most one report per node at the start and one per elapsed second after that.
        EXPECT_LE(reports, 1 + static_cast<long>(seconds)) << x.line << "\n" << err.text();
    }
    // Later reports carry how many events failed in between.
    EXPECT_NE(err.text().find("failed events since the last report"), std::string::npos)
        << err.text();
}

// M has no configuration element, so it is never initialised, yet it is started, passed through
// and closed. passesBeforeStop 2 gives three passes.
TEST(MainLoop, StartThenPassesThenClose) {
    std::vector<std::string> log;
    RecordingModule module(log, 2);
    Context context;
    context.addModule("M", module);
    context.parseConfigurationString("<TrackingServer/>");
    auto done = std::async(std::launch::async, [&] { context.run(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "pull", "publish", "pull", "publish", "pull",
                                             "publish", "close"}));
}

namespace {

// A ThreadModule whose thread counts under the module lock until stop is set. publishEvents copies
// that count on the main loop's thread, and close sets stop before ThreadModule::close, which must
// join the thread.
class CountingThreadModule : public ThreadModule {
public:
    std::atomic<bool> stop{false};
    std::atomic<int> stored{0};
    int published = 0;
    bool fail = false;
    void close() override {
        lock();
        stop = true;
        unlock();
        ThreadModule::close();
    }
    void publishEvents() override {
        lock();
        published = pending;
        unlock();
    }

protected:
    void threadRun() override {
        while (!stop) {
            lock();
            ++pending;
            unlock();
            ++stored;
            // With fail set, the third round throws a std::string from the device thread.
            if (fail && stored == 3) throw std::string("device gone");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    // Written by the thread and read by publishEvents, each time under the lock.
    int pending = 0;
};

}  // namespace

TEST(MainLoop, ThreadModuleJoinsOnCloseAndStopEndsTheLoop) {
    CountingThreadModule module;
    Context context;
    context.addModule("M", module);
    context.parseConfigurationString("<TrackingServer/>");
    auto done = std::async(std::launch::async, [&] { context.run(); });
    // More than five rounds shows the thread is running before the stop is requested.
    ASSERT_TRUE(waitUntil(10000, [&] { return module.stored > 5; }));
    RunControl::requestStop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    EXPECT_FALSE(module.threadRunning()) << "close returned before the thread ended";
    // stored not moving 20 ms later confirms the thread has ended.
    int after = module.stored;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(module.stored, after);
    EXPECT_GT(module.published, 0);
}

// The string thrown on the device thread comes out of run as a runtime_error with the same text,
// and the other module is still closed last.
TEST(MainLoop, DeviceThreadFailureEndsTheRunAndClosesModules) {
    CountingThreadModule failing;
    failing.fail = true;
    std::vector<std::string> log;
    RecordingModule other(log);
    Context context;
    context.addModule("F", failing);
    context.addModule("O", other);
    context.parseConfigurationString("<TrackingServer/>");
    auto done = std::async(std::launch::async, [&] { context.run(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    try {
        done.get();
        ADD_FAILURE() << "the failure was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device gone");
    }
    EXPECT_EQ(log.back(), "close");
}

// B's start throws, so no pass runs. A, already started, is closed, and the std::string reaches
// the caller as it was thrown.
TEST(MainLoop, FailureInStartClosesEveryModule) {
    std::vector<std::string> log;
    RecordingModule first(log);
    struct Failing : Module {
        void start() override { throw std::string("cannot start"); }
    } failing;
    Context context;
    context.addModule("A", first);
    context.addModule("B", failing);
    context.parseConfigurationString("<TrackingServer/>");
    EXPECT_THROW(context.run(), std::string);
    EXPECT_EQ(log, (std::vector<std::string>{"start", "close"}));
}

// Background work runs at a lower weight, not only in spare time (which a
// busy machine never has); the thread that asked, and no other, is marked.
TEST(Scheduling, BackgroundLowersOnlyTheCallingThread) {
    // Reads the nice value of the calling thread by its id, not the process's.
    auto niceOf = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    auto policyOf = [] { return sched_getscheduler(0); };
    const int before = niceOf();
    int niceInThread = -100, policyInThread = -1;
    std::thread worker([&] {
        ot::OSUtils::setBackgroundScheduling();
        ot::OSUtils::yieldProcessor();
        niceInThread = niceOf();
        policyInThread = policyOf();
    });
    worker.join();
    // The background nice value never lowers a thread that was already nicer, and the policy stays
    // the normal time-sharing one.
    EXPECT_EQ(niceInThread, std::max(before, ot::OSUtils::kBackgroundNice));
    EXPECT_EQ(policyInThread, SCHED_OTHER);
    // The main thread's nice value is untouched.
    EXPECT_EQ(niceOf(), before);
}

// The first drops are reported at once, later ones at most once a second,
// and whatever is left at the end.
TEST(DropCounter, ReportsAtMostOnceASecondAndTheRestAtTheEnd) {
    // add returns how many drops to report now. add(1) is the first drop and is reported at once.
    // add(2) and add(3) fall within the same second and return 0, and takeAll hands back those 5
    // once.
    ot::DropCounter drops;
    EXPECT_EQ(drops.add(0), 0);
    EXPECT_EQ(drops.add(1), 1);
    EXPECT_EQ(drops.add(2), 0);  // within the second
    EXPECT_EQ(drops.add(3), 0);
    EXPECT_EQ(drops.takeAll(), 5);
    EXPECT_EQ(drops.takeAll(), 0);
}

// The base comes from the prefix (0x is hex, a leading 0 is octal). Leading space and a sign are
// skipped, text after the number is ignored, and a value too large gives INT_MAX. A failed scan
// leaves the value unchanged.
TEST(ScanInt, ConvertsLikeScanfPercentI) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"12345", true, 12345}, {"0x10", true, 16},    {"0X3039", true, 12345}, {"010", true, 8},
        {" 4 words", true, 4},  {"\t-7", true, -7},    {"+3", true, 3},         {"", false, 0},
        {"abc", false, 0},      {"99999999999", true, 2147483647},
    };
    for (const Case& c : cases) {
        int v = -1;
        EXPECT_EQ(scanInt(c.text, v), c.ok) << "'" << c.text << "'";
        if (c.ok) EXPECT_EQ(v, c.value) << "'" << c.text << "'";
        else EXPECT_EQ(v, -1) << "'" << c.text << "' changed the value";
    }
}
