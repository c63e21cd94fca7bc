/*
 * Checks how a status snapshot is written out: as JSON, as metrics text, as metric names and
 * staleness limits, and as a PNG of an image source. The first two tests share one sample
 * snapshot: a tracked tool, an image source with no events yet, and two cards. The JSON test
 * checks field names, escaping and units. The metrics test looks up each expected series in the
 * parsed text, with its exact labels and value. The PNG test writes each encoded image to a
 * temporary file and reads it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "ImagePng.h"
#include "PngRead.h"
#include "StatusPageClient.h"
#include "StatusSnapshot.h"
#include "Subprocess.h"

using ot::StatusBoard;
using ot::StatusSnapshot;

namespace {

// Uptime comes out as (time - startTime) / 1000 = 2500 / 1000 = 2.5 s. The tool's label holds
// quotes so that JSON and metric label escaping are both exercised. The "mr" source never sets
// ageMs or visible.
StatusSnapshot sample() {
    StatusSnapshot s;
    s.sequence = 12;
    s.startTime = 1.7e12;
    s.time = 1.7e12 + 2500;
    s.version = "1.2.3";
    StatusSnapshot::Source tool;
    tool.row.label = "tool \"A\"";
    tool.row.type = "AuroraSource";
    tool.row.events = 99;
    tool.row.time = s.time - 10;
    tool.row.confidence = 1;
    tool.row.position = {1.5f, -2, 3};
    tool.row.orientation = {0, 0, 0, 1};
    tool.row.eventsPerSecond = 40;
    tool.ageMs = 10;
    tool.visible = true;
    s.sources.push_back(tool);
    StatusSnapshot::Source mr;
    mr.row.label = "mr";
    mr.row.type = "RDSRecon";
    // Arguments 4 and 3 come back in the JSON as rows 4 and columns 3. A null data pointer is
    // enough here because only the image's size and number are serialised.
    mr.image = std::make_shared<ot::Image>(4, 3, 2, nullptr);
    mr.imageNumber = 5;
    s.sources.push_back(mr);
    // The "lost" state should give ndi_up 0 in the metrics. The newline in last_error tests JSON
    // escaping, and text fields must not become metrics.
    s.cards.push_back({"NDI",
                       {StatusBoard::text("state", "lost"), StatusBoard::counter("units_lost", 2),
                        StatusBoard::gauge("poses_per_second", 39.5),
                        StatusBoard::time("lost_since", 1.7e12 + 1000),
                        StatusBoard::text("last_error", "line\nfailed")},
                       {}});
    s.cards.push_back({"OpenIGTLink",
                       {StatusBoard::text("state", "listening")},
                       {{"127.0.0.1:40000", {StatusBoard::counter("messages_sent", 7)}}}});
    return s;
}

}  // namespace

TEST(StatusSnapshot, JsonCarriesEverySourceAndCardField) {
    const auto j = nlohmann::json::parse(ot::statusJson(sample()));
    EXPECT_EQ(j["sequence"], 12);
    // Compared as a double so that a conversion to whole seconds would fail the test.
    EXPECT_EQ(j["time"].get<double>(), 1.7e12 + 2500) << "times keep their milliseconds";
    EXPECT_EQ(j["uptime_seconds"], 2.5);
    EXPECT_EQ(j["version"], "1.2.3");
    const auto& tool = j["sources"][0];
    EXPECT_EQ(tool["label"], "tool \"A\"");
    EXPECT_EQ(tool["events"], 99);
    EXPECT_EQ(tool["visible"], true);
    EXPECT_EQ(tool["position"], nlohmann::json({1.5, -2, 3}));
    EXPECT_FALSE(tool.contains("image"));
    EXPECT_EQ(j["sources"][1]["visible"], false);
    // No age was set for "mr", so the JSON shows -1 rather than omitting the field.
    EXPECT_EQ(j["sources"][1]["age_ms"], -1);
    EXPECT_EQ(j["sources"][1]["image"],
              nlohmann::json({{"number", 5}, {"rows", 4}, {"columns", 3}}));
    const auto& ndi = j["cards"][0]["fields"];
    EXPECT_EQ(ndi[0], nlohmann::json({{"name", "state"}, {"kind", "text"}, {"value", "lost"}}));
    EXPECT_EQ(ndi[1]["kind"], "counter");
    EXPECT_EQ(ndi[2]["kind"], "gauge");
    EXPECT_EQ(ndi[3]["kind"], "time");
    EXPECT_EQ(ndi[4]["value"], "line\nfailed");
    EXPECT_EQ(j["cards"][1]["rows"][0]["key"], "127.0.0.1:40000");
}

TEST(StatusSnapshot, MetricsNameSeriesWithUnitsAndLabels) {
    const std::string text = ot::statusMetrics(sample());
    // Maps each series, name plus label set, to its value, so lookups below need the exact label
    // text.
    const auto m = parseMetrics(text);
    struct Row {
        const char* series;
        double value;
    } rows[] = {
        {"tracking_server_uptime_seconds", 2.5},
        {"tracking_server_source_events_total{source=\"tool \\\"A\\\"\",type=\"AuroraSource\"}",
         99},
        {"tracking_server_source_visible{source=\"tool \\\"A\\\"\",type=\"AuroraSource\"}", 1},
        {"tracking_server_source_age_seconds{source=\"tool \\\"A\\\"\",type=\"AuroraSource\"}",
         0.01},
        {"tracking_server_source_visible{source=\"mr\",type=\"RDSRecon\"}", 0},
        {"tracking_server_ndi_up", 0},
        {"tracking_server_ndi_state{state=\"lost\"}", 1},
        {"tracking_server_ndi_units_lost_total", 2},
        {"tracking_server_ndi_poses_per_second", 39.5},
        {"tracking_server_ndi_lost_since_timestamp_seconds", 1.7e9 + 1},
        {"tracking_server_openigtlink_up", 1},
        {"tracking_server_openigtlink_messages_sent_total{item=\"127.0.0.1:40000\"}", 7},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(m.count(r.series), 1u) << r.series << " missing in\n" << text;
        EXPECT_DOUBLE_EQ(m.at(r.series), r.value) << r.series;
    }
    EXPECT_EQ(m.count("tracking_server_source_age_seconds{source=\"mr\",type=\"RDSRecon\"}"), 0u)
        << "no age before the first event";
    EXPECT_EQ(text.find("last_error"), std::string::npos) << "free text is no metric";
    // One TYPE line per metric, before its samples.
    EXPECT_EQ(text.find("# TYPE tracking_server_source_events_total counter\n"
                        "tracking_server_source_events_total{source=\"tool"),
              text.find("# TYPE tracking_server_source_events_total"));
}

TEST(StatusSnapshot, MetricNamesAndStaleness) {
    // Names are lowercased and runs of other characters become one underscore. A name that would
    // start with a digit or has no letters gets an "m_" prefix.
    const std::pair<const char*, const char*> names[] = {
        {"NDI", "ndi"},
        {"MR raw data", "mr_raw_data"},
        {"Image files", "image_files"},
        {"frames/second", "frames_second"},
        {"3D", "m_3d"},
        {"--", "m_"},
    };
    for (const auto& n : names) EXPECT_EQ(ot::metricName(n.first), n.second) << n.first;
    // At 40 events/s the limit is 500 ms. At 2 events/s it is three intervals, 3 × 500 = 1500 ms.
    // With no rate yet it is 2000 ms.
    EXPECT_EQ(StatusSnapshot::staleAfterMs(40), 500) << "fast trackers: half a second";
    EXPECT_EQ(StatusSnapshot::staleAfterMs(2), 1500) << "images: three intervals";
    EXPECT_EQ(StatusSnapshot::staleAfterMs(0), 2000) << "no rate yet";
}

TEST(StatusSnapshot, ImagePngIsNormalisedEightBitGrey) {
    // The minimum maps to 0 and the maximum to 255. In the first case 0 sits halfway and gives
    // 127.5, rounded to 128; 50 sits three quarters of the way and gives 191.25, rounded to 191.
    struct Case {
        const char* what;
        int bytesPerSample;
        std::vector<int> samples;   // 2 rows of 3
        std::vector<int> expected;  // 8-bit
    } cases[] = {
        {"16-bit, negative to positive",
         2,
         {-100, 0, 100, 50, -100, 100},
         {0, 128, 255, 191, 0, 255}},
        {"32-bit", 4, {0, 1000000, 2000000, 0, 0, 0}, {0, 128, 255, 0, 0, 0}},
        {"flat image is black", 2, {7, 7, 7, 7, 7, 7}, {0, 0, 0, 0, 0, 0}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Two rows by three columns, read back as height 2 and width 3.
        ot::Image image(2, 3, c.bytesPerSample, nullptr);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            if (c.bytesPerSample == 2) {
                // Samples are stored in host byte order by copying raw bytes into the image
                // buffer.
                const int16_t v = static_cast<int16_t>(c.samples[i]);
                std::memcpy(image.data() + 2 * i, &v, 2);
            } else {
                const int32_t v = c.samples[i];
                std::memcpy(image.data() + 4 * i, &v, 4);
            }
        }
        dir.write("i.png", ot::encodeImagePng(image));
        PngPicture png;
        std::string error;
        ASSERT_TRUE(readPng(dir.file("i.png"), png, error)) << c.what << ": " << error;
        EXPECT_EQ(png.width, 3) << c.what;
        EXPECT_EQ(png.height, 2) << c.what;
        EXPECT_EQ(png.bitDepth, 8) << c.what;
        EXPECT_EQ(std::vector<int>(png.samples.begin(), png.samples.end()), c.expected) << c.what;
    }
    // An image built without a data argument encodes to an empty string. So does an image of one
    // byte per sample.
    EXPECT_EQ(ot::encodeImagePng(ot::Image(2, 3, 2)), "") << "no data";
    EXPECT_EQ(ot::encodeImagePng(ot::Image(2, 3, 1, nullptr)), "") << "8-bit samples";
}
