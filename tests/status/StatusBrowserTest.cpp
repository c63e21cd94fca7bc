#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HeadlessChromium.h"
#include "NdiSim.h"
#include "StatusPageClient.h"
#include "Subprocess.h"

using nlohmann::json;

namespace {

const std::string kEndoScoutSim = std::string(BUILD_DIR) + "/endoscout-sim";
const std::string kRdsSim = std::string(BUILD_DIR) + "/rds-sim";

// What the page shows, read from the live DOM: per source row its visibility
// class, badge and position text; whether the image has loaded; the update count.
const char kReadPage[] = R"JS(JSON.stringify({
  updates: Number(document.body.dataset.updates),
  live: document.getElementById("live").textContent,
  rows: Array.from(document.querySelectorAll("#sources tbody tr")).map((tr) => ({
    source: tr.dataset.source, cls: tr.className,
    badge: tr.querySelector(".badge").textContent,
    pos: tr.querySelector(".pos").textContent, events: tr.querySelector(".events").textContent })),
  cards: Array.from(document.querySelectorAll("section.card")).map((c) => c.dataset.card),
  images: Array.from(document.querySelectorAll("img.mr-image")).map((img) => ({
    loaded: img.complete && img.naturalWidth > 0, width: img.naturalWidth }))
}))JS";

}  // namespace

// A real browser (Debian's chromium, headless) on the page of a server that
// runs against the simulators: tool rows with values that change, a tool the
// unit reports missing as not visible, the cards, and the reconstructed image.
// STATUS_SCREENSHOT=FILE keeps a screenshot (docs/status-page.png is made so).
TEST(StatusBrowser, LivePageShowsToolsVisibilityCardsAndTheImage) {
    HeadlessChromium browser(1100, 1130);
    ASSERT_TRUE(browser.ok()) << browser.error();

    TempDir dir;
    NdiSim ndi({"--rate", "40", "--tool", "0A:AURORA-1", "--tool", "0B:AURORA-2", "--fault",
                "BX#20-100000000=missing:0B"});
    Subprocess endoscout({kEndoScoutSim, "--rate", "40"});
    Subprocess rds({kRdsSim, "--channels", "4", "--rate", "2"});
    const int endoscoutPort = endoscout.waitForPort(), rdsPort = rds.waitForPort();
    ASSERT_GT(endoscoutPort, 0);
    ASSERT_GT(rdsPort, 0);
    dir.write("c.xml",
              "<TrackingServer><configuration><NDIConfig device=\"" + ndi.device() +
                  "\"/><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                  std::to_string(endoscoutPort) + "\"/><RDSConfig host=\"127.0.0.1\" port=\"" +
                  std::to_string(rdsPort) +
                  "\" channels=\"4\"/><OpenIGTLinkConfig port=\"0\"/><StatusPageConfig port=\"0\" "
                  "recordDirectory=\"" +
                  dir.path() +
                  "\"/>"
                  "</configuration>"
                  "<OpenIGTLinkSink name=\"Aurora1ToTracker\" scale=\"1000\"><AuroraSource "
                  "id=\"aurora1\" toolID=\"AURORA-1\"/></OpenIGTLinkSink>"
                  "<OpenIGTLinkSink name=\"Aurora2ToTracker\" scale=\"1000\"><AuroraSource "
                  "id=\"aurora2\" toolID=\"AURORA-2\"/></OpenIGTLinkSink>"
                  "<OpenIGTLinkSink name=\"EndoScoutToTracker\"><EndoScoutSource id=\"endoscout\" "
                  "number=\"1\"/></OpenIGTLinkSink>"
                  "<OpenIGTLinkSink name=\"MRImage\"><RDSRecon id=\"phantom\" channels=\"4\" "
                  "lineorder=\"out_in\"><RDSSource number=\"1\"/></RDSRecon></OpenIGTLinkSink>"
                  "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    const int port = statusPagePort(server);
    ASSERT_GT(port, 0) << server.out() << server.err();

    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port) + "/")) << browser.error();
    json page;
    auto read = [&] {
        // The expression's value is the JSON text that the page's script made.
        const json text = json::parse(browser.evaluate(kReadPage), nullptr, false);
        if (text.is_discarded() || !text.is_string()) return false;
        page = json::parse(text.get<std::string>(), nullptr, false);
        return !page.is_discarded() && page.is_object();
    };
    // Wait for the image (2 a second, after the transform plan) and the missing tool.
    ASSERT_TRUE(waitUntil(30000,
                          [&] {
                              if (!read() || page["images"].empty() ||
                                  !page["images"][0]["loaded"].get<bool>())
                                  return false;
                              for (const json& r : page["rows"])
                                  if (r["source"] == "aurora2" && r["badge"] == "not visible")
                                      return true;
                              return false;
                          }))
        << page.dump(1) << browser.error() << "\n"
        << server.err();
    const json first = page;
    ::usleep(1000 * 1000);
    ASSERT_TRUE(read()) << browser.error();

    // Live: the page keeps taking updates (about twenty a second; the rate
    // itself is measured by build/status_page, not here, where a sanitizer
    // build on a busy machine may be slower).
    EXPECT_TRUE(waitUntil(10000, [&] {
        return read() && page["updates"].get<int>() - first["updates"].get<int>() >= 10;
    })) << page.dump(1);
    EXPECT_EQ(page["live"], "live");
    auto row = [](const json& p, const std::string& source) {
        for (const json& r : p["rows"])
            if (r["source"] == source) return r;
        return json();
    };
    struct Expect {
        const char* source;
        const char* cls;
        const char* badge;
        bool counting;  // its event count moves within the second (40 Hz; the
                        // reconstruction may drop images while it starts)
        bool moving;    // its position text changes from one look to the next
    } expected[] = {
        {"aurora1", "visible", "visible", true, true},
        {"aurora2", "hidden", "not visible", true, false},
        {"endoscout", "visible", "visible", true, true},
        {"phantom", "visible", "visible", false, false},
    };
    for (const Expect& e : expected) {
        const json now = row(page, e.source), before = row(first, e.source);
        ASSERT_FALSE(now.is_null()) << e.source << " has no row: " << page.dump(1);
        EXPECT_EQ(now["cls"], e.cls) << e.source;
        EXPECT_EQ(now["badge"], e.badge) << e.source;
        if (e.counting) {
            EXPECT_NE(now["events"], before["events"]) << e.source << ": event count did not move";
        }
        if (e.moving) {
            EXPECT_NE(now["pos"], before["pos"]) << e.source << ": position did not move";
        }
    }
    for (const char* card : {"NDI", "EndoScout", "MR raw data", "MR reconstruction", "OpenIGTLink"})
        EXPECT_NE(std::find(page["cards"].begin(), page["cards"].end(), card), page["cards"].end())
            << card << " card missing: " << page["cards"].dump();
    ASSERT_EQ(page["images"].size(), 1u);
    EXPECT_TRUE(page["images"][0]["loaded"].get<bool>());
    EXPECT_EQ(page["images"][0]["width"], 256);

    // The recording buttons: started, the page says so; stopped, the file is there.
    auto recordingText = [&] {
        const json t = json::parse(
            browser.evaluate("document.getElementById('rec-state').textContent"), nullptr, false);
        return t.is_string() ? t.get<std::string>() : std::string();
    };
    browser.evaluate(
        "document.getElementById('rec-file').value = 'page.jsonl'; "
        "document.getElementById('record-start').click(); true");
    EXPECT_TRUE(waitUntil(5000, [&] {
        return recordingText().rfind("recording to " + dir.file("page.jsonl"), 0) == 0;
    })) << recordingText();
    browser.evaluate("document.getElementById('record-stop').click(); true");
    EXPECT_TRUE(waitUntil(10000, [&] {
        return recordingText().rfind("not recording (last: ", 0) == 0;
    })) << recordingText();
    EXPECT_FALSE(readEventLog(dir.file("page.jsonl")).empty());

    if (const char* shot = std::getenv("STATUS_SCREENSHOT")) {
        EXPECT_TRUE(browser.screenshot(shot)) << browser.error();
    }

    // The server gone: the page says within a few seconds that it is no longer live.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();
    EXPECT_TRUE(waitUntil(5000, [&] {
        return read() && page["live"].get<std::string>().rfind("NOT LIVE", 0) == 0;
    })) << page.dump(1);
}
