/*
 * Tests ImageFileSink, a node that ImageFileSinkFactory builds from string attributes and that
 * writes each event's "image" attribute as a numbered 16-bit grey PNG. Each test builds the node
 * in a temporary directory and hands it events through onEventGenerated. It then calls flush
 * through settle so queued writes are done, and checks the directory listing, the decoded PNGs and
 * the lines caught by AceLogCapture. The tests cover naming and numbering across runs, refused
 * events, directories that cannot be made, files appearing only whole, the backlog limit, and
 * draining on destruction.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AceLogCapture.h"
#include "Image.h"
#include "ImageFileSink.h"
#include "ImageFileSinkFactory.h"
#include "PngRead.h"
#include "Subprocess.h"
#include "ot/Event.h"

using ot::Event;
using ot::Image;

namespace {

// Returns the entries sorted and without "." and "..", or an empty list when the directory cannot
// be opened.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sample size 2 bytes, matching the int16_t data; the "32-bit samples" case below uses 4.
Event imageEvent(int rows, int cols, const std::vector<int16_t>& samples) {
    Event e;
    e.setAttribute<Image>("image", Image(rows, cols, 2, samples.data()));
    return e;
}

class ImageFileSinkTest : public ::testing::Test {
protected:
    // Called before each test, ahead of any node being built or any Image being set on an event.
    void SetUp() override { ot::registerImageAttribute(); }

    std::unique_ptr<ot::Node> build(
        std::initializer_list<std::pair<const char*, std::string>> entries) {
        ot::StringTable attributes;
        for (const auto& [k, v] : entries) attributes.put(k, v);
        // Yields null when the factory refuses the attributes, as the refused-directory test
        // expects.
        return std::unique_ptr<ot::Node>(factory.buildNode("ImageFileSink", attributes));
    }

    // Lets the writer thread finish what it was handed and logs its failures.
    static void settle(const std::unique_ptr<ot::Node>& node) {
        auto* sink = dynamic_cast<ot::ImageFileSink*>(node.get());
        ASSERT_NE(sink, nullptr);
        // flush returns true only if the writer has finished everything handed to it within 20 s.
        ASSERT_TRUE(sink->flush(20000)) << "the writer did not finish";
    }

    TempDir dir;
    ot::ImageFileSinkFactory factory;
    // Passed as the event's origin to onEventGenerated; nothing else uses it.
    ot::Node source;
    AceLogCapture log;
};

TEST_F(ImageFileSinkTest, WritesEachImageAsNumbered16BitGreyPng) {
    auto node = build({{"directory", dir.file("out/nested")}, {"prefix", "scan"}});
    ASSERT_NE(node, nullptr);
    // 2 rows of 3 samples: rows are PNG lines, negative samples clip to 0.
    const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 258};
    const std::vector<uint16_t> expected = {0, 1, 0, 32767, 0, 258};
    for (int i = 0; i < 3; ++i) {
        Event e = imageEvent(2, 3, samples);
        node->onEventGenerated(e, source);
    }
    settle(node);
    EXPECT_EQ(listDir(dir.file("out/nested")),
              (std::vector<std::string>{"scan-000001.png", "scan-000002.png", "scan-000003.png"}));
    PngPicture png;
    std::string error;
    ASSERT_TRUE(readPng(dir.file("out/nested/scan-000002.png"), png, error)) << error;
    EXPECT_EQ(png.width, 3);
    EXPECT_EQ(png.height, 2);
    EXPECT_EQ(png.bitDepth, 16);
    EXPECT_EQ(png.colorType, 0);  // PNG_COLOR_TYPE_GRAY
    EXPECT_EQ(png.samples, expected);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ImageFileSinkTest, DefaultsAndEventsThatAreNotWritten) {
    auto node = build({{"directory", dir.path()}});
    ASSERT_NE(node, nullptr);
    auto* sink = dynamic_cast<ot::ImageFileSink*>(node.get());
    ASSERT_NE(sink, nullptr);
    // fileName(n) builds the path for number n; without a prefix attribute the prefix is "image".
    EXPECT_EQ(sink->fileName(12), dir.path() + "/image-000012.png");

    Event plain;
    plain.setPosition({1, 2, 3});
    node->onEventGenerated(plain, source);
    EXPECT_TRUE(log.lines().empty()) << "an event without an image is not this sink's business";

    struct Case {
        const char* what;
        void (*make)(Event&);
    } refused[] = {
        {"image of another type", [](Event& e) { e.setAttribute<int>("image", 5); }},
        {"32-bit samples",
         [](Event& e) { e.setAttribute<Image>("image", Image(2, 2, 4, nullptr)); }},
        {"no sample data", [](Event& e) { e.setAttribute<Image>("image", Image(256, 256, 2)); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        log.clear();
        Event e;
        c.make(e);
        node->onEventGenerated(e, source);
        // Each refused event logs exactly one line, and no file is written for it.
        EXPECT_EQ(log.lines().size(), 1u);
    }
    EXPECT_TRUE(listDir(dir.path()).empty());

    Event good = imageEvent(1, 1, {7});
    node->onEventGenerated(good, source);
    settle(node);
    // The first good image still gets number 1, so refused events take no number.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"image-000001.png"})
        << "refusals use no number";
}

TEST_F(ImageFileSinkTest, RefusesADirectoryItCannotCreate) {
    dir.write("plainfile", "x");
    // Both a path that is a plain file and a path beneath that file cannot be made into
    // directories. The factory returns null and its stderr message names the path.
    for (const std::string& bad : {dir.file("plainfile"), dir.file("plainfile/sub")}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        auto node = build({{"directory", bad}});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(node, nullptr);
        EXPECT_NE(err.find("ImageFileSink refused"), std::string::npos) << err;
        EXPECT_NE(err.find(bad), std::string::npos) << err;
    }
}

TEST_F(ImageFileSinkTest, AWriteThatFailsIsLoggedAndTheNextOneWorks) {
    auto node = build({{"directory", dir.file("gone")}});
    ASSERT_NE(node, nullptr);
    // The directory is removed after the node was built, so the write fails inside the writer
    // thread.
    ASSERT_EQ(rmdir(dir.file("gone").c_str()), 0);
    Event e = imageEvent(1, 2, {1, 2});
    node->onEventGenerated(e, source);
    settle(node);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("image-000001.png not written"), std::string::npos)
        << log.lines()[0];
    // Once the directory exists again, the retry is written as image-000001.png: the failed write
    // did not use up the number.
    ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0755), 0);
    node->onEventGenerated(e, source);
    settle(node);
    EXPECT_EQ(listDir(dir.file("gone")), std::vector<std::string>{"image-000001.png"});
}

TEST_F(ImageFileSinkTest, AReaderNeverSeesAPartialFile) {
    // A viewer polling the directory must only ever find whole PNGs under the
    // final names, even for large images written back to back.
    auto node = build({{"directory", dir.path()}});
    ASSERT_NE(node, nullptr);
    std::vector<int16_t> samples(512 * 512);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 7919 % 30000);
    std::atomic<bool> done{false};
    std::atomic<int> decoded{0}, broken{0};
    std::string firstError;
    std::thread viewer([&] {
        while (!done) {
            for (const std::string& name : listDir(dir.path())) {
                // Only names ending in ".png" are read, so a differently named file still being
                // written is ignored.
                if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
                PngPicture png;
                std::string error;
                // A file counts as decoded only if it parses and holds all 512*512 samples; a
                // truncated file fails one of the two.
                if (readPng(dir.file(name), png, error) && png.samples.size() == samples.size()) {
                    ++decoded;
                } else if (broken++ == 0) {
                    firstError = name + ": " + error;
                }
            }
        }
    });
    for (int i = 0; i < 30; ++i) {
        Event e = imageEvent(512, 512, samples);
        node->onEventGenerated(e, source);
        // Settling after every image keeps the queue empty, so all 30 are written and none is
        // dropped.
        settle(node);  // none dropped
    }
    done = true;
    viewer.join();
    EXPECT_EQ(broken, 0) << firstError;
    EXPECT_GT(decoded, 0);
    // Exactly 30 entries means no other file is left next to the images.
    EXPECT_EQ(listDir(dir.path()).size(), 30u) << "no temporary files are left behind";
}

// Image k of a run: one row of 64 samples, all k.
Event numbered(int k) {
    return imageEvent(1, 64, std::vector<int16_t>(64, static_cast<int16_t>(k)));
}

// Returns the first sample of the PNG, or -1 when the file cannot be read or holds no samples.
int numberIn(const std::string& file) {
    PngPicture png;
    std::string error;
    if (!readPng(file, png, error) || png.samples.empty()) return -1;
    return png.samples[0];
}

TEST_F(ImageFileSinkTest, ABacklogDropsTheOldestWaitingImageAndStaysBounded) {
    auto node = build({{"directory", dir.path()}});
    ASSERT_NE(node, nullptr);
    auto* sink = dynamic_cast<ot::ImageFileSink*>(node.get());
    // Large images, handed over far faster than they are encoded.
    const int images = 24;
    std::vector<Image> kept;
    std::size_t mostHeld = 0;
    for (int k = 1; k <= images; ++k) {
        std::vector<int16_t> samples(1024 * 1024, static_cast<int16_t>(k));
        kept.emplace_back(1024, 1024, 2, samples.data());
        Event e;
        e.setAttribute<Image>("image", kept.back());
        node->onEventGenerated(e, source);
        std::size_t held = 0;
        // Each Image in kept holds one reference, so a use count above 1 means the sink still
        // holds that image.
        for (const Image& image : kept) held += image.useCount() > 1;
        mostHeld = std::max(mostHeld, held);
    }
    EXPECT_LE(mostHeld, ot::ImageFileSink::kMaxWaiting + 1) << "waiting, and the one being written";
    settle(node);
    EXPECT_GT(sink->dropped(), 0) << "24 images of 2 MiB handed over at once";
    // Every image handed over is either written or dropped.
    EXPECT_EQ(sink->written() + sink->dropped(), images);
    int previous = 0;
    // Dropped images take no number, so files 1..written exist. Their values must rise, so images
    // keep their order and the sink drops the oldest waiting ones rather than reordering them.
    for (int n = 1; n <= sink->written(); ++n) {
        const std::string file = sink->fileName(n);
        PngPicture png;
        std::string error;
        ASSERT_TRUE(readPng(file, png, error)) << error;
        const int k = png.samples[0];
        EXPECT_GT(k, previous) << file << ": images out of order";
        previous = k;
    }
    EXPECT_EQ(previous, images) << "the newest image is never dropped";
    // After settling, only the test's own copy remains for every image.
    for (const Image& image : kept) EXPECT_EQ(image.useCount(), 1) << "the sink keeps nothing";
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot keep up"), std::string::npos) << lines[0];
    EXPECT_LE(lines.size(), 2u) << "at most one line a second";
}

TEST_F(ImageFileSinkTest, ImagesHandedOverAreAllWrittenWhenTheSinkGoes) {
    auto node = build({{"directory", dir.path()}});
    ASSERT_NE(node, nullptr);
    // Exactly kMaxWaiting images, which is few enough that none should be dropped.
    for (int k = 1; k <= static_cast<int>(ot::ImageFileSink::kMaxWaiting); ++k) {
        Event e = numbered(k);
        node->onEventGenerated(e, source);
    }
    // Destroying the node must write every waiting image before it returns; the checks follow with
    // no settle.
    node.reset();  // at once, with images still waiting
    EXPECT_EQ(listDir(dir.path()).size(), ot::ImageFileSink::kMaxWaiting);
    for (int k = 1; k <= static_cast<int>(ot::ImageFileSink::kMaxWaiting); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "image-%06d.png", k);
        EXPECT_EQ(numberIn(dir.file(name)), k) << name;
    }
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace

// A second run into the same folder numbers on after the first run's images
// (and after files of that prefix another program left there), keeps every
// earlier file as it was, and leaves other prefixes' numbers alone.
TEST_F(ImageFileSinkTest, ASecondRunKeepsTheImagesOfTheFirst) {
    // Files left there beforehand. scan-000007.png makes the next scan number 8. The .tmp file,
    // the name with a non-digit and the other prefix do not change the scan or fresh numbers.
    dir.write("scan-000007.png", "not ours");
    dir.write("scan-000009.png.tmp", "");
    dir.write("scan-0000x1.png", "");
    dir.write("other-000040.png", "");
    struct Run {
        const char* prefix;
        int images;
        int16_t value;  // every sample of the run's images
        int first;      // the number of its first image
    } runs[] = {{"scan", 2, 100, 8}, {"scan", 3, 200, 10}, {"fresh", 1, 300, 1}};
    for (const Run& run : runs) {
        auto node = build({{"directory", dir.path()}, {"prefix", run.prefix}});
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(dynamic_cast<ot::ImageFileSink*>(node.get())->firstNumber(), run.first)
            << run.prefix << " " << run.value;
        for (int i = 0; i < run.images; ++i) {
            Event e = imageEvent(1, 2, {run.value, run.value});
            node->onEventGenerated(e, source);
        }
        settle(node);
    }
    // The foreign file under number 7 is untouched.
    EXPECT_EQ(readFile(dir.file("scan-000007.png")), "not ours");
    for (const Run& run : runs)
        for (int n = run.first; n < run.first + run.images; ++n) {
            char name[64];
            std::snprintf(name, sizeof name, "%s-%06d.png", run.prefix, n);
            PngPicture png;
            std::string error;
            ASSERT_TRUE(readPng(dir.file(name), png, error)) << name << ": " << error;
            EXPECT_EQ(png.samples,
                      (std::vector<uint16_t>{uint16_t(run.value), uint16_t(run.value)}))
                << name;
        }
    // 4 files placed beforehand plus 2 + 3 + 1 images written.
    EXPECT_EQ(listDir(dir.path()).size(), 4u + 2 + 3 + 1);

    // A file that appears under the next number while the sink runs is skipped.
    auto late = build({{"directory", dir.path()}, {"prefix", "late"}});
    ASSERT_NE(late, nullptr);
    // Appears after the sink picked its first number 1; the sink moves on to 2 without overwriting
    // it or logging anything.
    dir.write("late-000001.png", "written meanwhile");
    Event e = imageEvent(1, 2, {1, 2});
    late->onEventGenerated(e, source);
    settle(late);
    EXPECT_EQ(readFile(dir.file("late-000001.png")), "written meanwhile");
    PngPicture png;
    std::string error;
    EXPECT_TRUE(readPng(dir.file("late-000002.png"), png, error)) << error;
    EXPECT_TRUE(log.lines().empty());
}
