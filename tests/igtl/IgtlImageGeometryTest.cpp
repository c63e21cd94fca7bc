/*
 * Checks that an OpenIGTLink sink turns an event's image, position and orientation into IMAGE
 * messages whose matrix and spacing put voxels where the pose and coordinate frame say. It also
 * checks that images flagged with an invalid pose give way to STATUS messages. Rig starts the
 * module on a free port, builds the sink and connects a test client. sendUntil re-sends one event
 * until enough messages arrive. unpackImage and statusCode rebuild library message objects from
 * the raw header and body the client recorded, so the assertions read geometry and codes through
 * the library's own decoder.
 */
#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlStatusMessage.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "IgtlTestClient.h"
#include "Image.h"
#include "OpenIGTLinkModule.h"
#include "Subprocess.h"
#include "ot/Event.h"
#include "ot/Node.h"

using namespace ot;

namespace {

// With w = kH and one axis component kH, the quaternion (x, y, z, w) has unit length and turns 90°
// about that axis, as the case names use; {0, 0, 0, 1} is the identity.
const float kH = static_cast<float>(std::sqrt(0.5));

// An OpenIGTLink module on a free port with one sink "MR" and a client.
struct Rig {
    OpenIGTLinkModule module;
    // Owns the node that buildNode returns; members are destroyed client first, then sink, then
    // module, after ~Rig has already closed the module.
    std::unique_ptr<Node> sink;
    std::unique_ptr<IgtlTestClient> client;

    // Order matters: init comes before buildNode, and start comes before port() is read. Port "0"
    // lets the system pick the port, and the client needs the real number. An empty coordinates
    // string leaves the key out so the module's default applies, which the last geometry case
    // expects to be LPS.
    Rig(const std::string& coordinates, const std::string& scale, const std::string& spacing) {
        registerImageAttribute();
        StringTable config;
        config.put("port", "0");
        if (!coordinates.empty()) config.put("coordinates", coordinates);
        module.init(config, nullptr);
        StringTable attributes;
        attributes.put("name", "MR");
        attributes.put("scale", scale);
        attributes.put("spacing", spacing);
        sink.reset(module.buildNode("OpenIGTLinkSink", attributes));
        module.start();
        client = std::make_unique<IgtlTestClient>(module.port());
    }
    ~Rig() { module.close(); }

    // The client's messages of `type` under the sink's name (not the keep-alives).
    std::size_t count(const std::string& type) const {
        // Filtering on the name "MR" leaves out keep-alives and any other device.
        const auto m = client->messages();
        return static_cast<std::size_t>(std::count_if(
            m.begin(), m.end(), [&](const auto& r) { return r.type == type && r.name == "MR"; }));
    }
    // Hands `event` to the sink until the client has `n` messages of `type`
    // (the first ones may come before the client is accepted).
    bool sendUntil(Event& event, const std::string& type, std::size_t n) {
        // Up to 250 rounds of one send plus a 20 ms wait, about 5 s in all. Every round sends
        // again, so more than n messages can arrive; callers count with "at least n" or take the
        // last one.
        for (int i = 0; i < 250; ++i) {
            sink->onEventGenerated(event, *sink);
            if (client->waitFor(20, [&](const auto&) { return count(type) >= n; })) return true;
        }
        return false;
    }
};

// 3 rows of 4 columns.
Event imageEvent(const float position[3], const float orientation[4]) {
    Event e;
    e.setAttribute("image", Image(3, 4, 2, nullptr));
    e.setPosition({position[0], position[1], position[2]});
    e.setOrientation({orientation[0], orientation[1], orientation[2], orientation[3]});
    return e;
}

// InitPack gives the header its buffer before the raw bytes are copied in. AllocatePack then sizes
// the body from the unpacked header's body size, which must match r.body. Unpack(1) checks the
// CRC, and a body that fails to unpack yields nullptr.
igtl::ImageMessage::Pointer unpackImage(const IgtlTestClient::Received& r) {
    igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
    header->InitPack();
    std::memcpy(header->GetPackPointer(), r.header.data(), r.header.size());
    header->Unpack();
    igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
    image->SetMessageHeader(header);
    image->AllocatePack();
    std::memcpy(image->GetPackBodyPointer(), r.body.data(), r.body.size());
    if (!(image->Unpack(1) & igtl::MessageHeader::UNPACK_BODY)) return nullptr;
    return image;
}

// Same decoding as unpackImage, for a STATUS body; Unpack's result is not checked here.
int statusCode(const IgtlTestClient::Received& r) {
    igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
    header->InitPack();
    std::memcpy(header->GetPackPointer(), r.header.data(), r.header.size());
    header->Unpack();
    igtl::StatusMessage::Pointer status = igtl::StatusMessage::New();
    status->SetMessageHeader(header);
    status->AllocatePack();
    std::memcpy(status->GetPackBodyPointer(), r.body.data(), r.body.size());
    status->Unpack(1);
    return status->GetCode();
}

}  // namespace

// Slicer's rule: IJK to RAS has the matrix's unit columns times the spacing,
// and the matrix's translation is the image centre, so voxel (i, j, 0) lies at
// centre + R · S · ((i, j, 0) − (n − 1) / 2).
TEST(IgtlImageGeometry, VoxelCornersLieWhereThePoseAndTheFramePutThem) {
    struct Case {
        const char* what;
        const char* coordinates;
        const char* scale;
        float position[3];
        float orientation[4];
        // RAS of voxels (0, 0), (3, 0) and (0, 2), by hand: in the pose's frame
        // the voxels sit at (−3, −3, 0), (3, −3, 0), (−3, 3, 0) mm from the
        // centre (4 x 3 voxels of 2 x 3 mm); LPS negates x and y.
        float corners[3][3];
    } cases[] = {
        {"identity, RAS",
         "RAS",
         "1",
         {0, 0, 0},
         {0, 0, 0, 1},
         {{-3, -3, 0}, {3, -3, 0}, {-3, 3, 0}}},
        {"identity, LPS: column 0 on the patient's right, row 0 anterior",
         "LPS",
         "1",
         {0, 0, 0},
         {0, 0, 0, 1},
         {{3, 3, 0}, {-3, 3, 0}, {3, -3, 0}}},
        {"90° about x, RAS",
         "RAS",
         "1",
         {0, 0, 0},
         {kH, 0, 0, kH},
         {{-3, 0, -3}, {3, 0, -3}, {-3, 0, 3}}},
        {"90° about x, LPS",
         "LPS",
         "1",
         {0, 0, 0},
         {kH, 0, 0, kH},
         {{3, 0, -3}, {-3, 0, -3}, {3, 0, 3}}},
        {"90° about y, RAS",
         "RAS",
         "1",
         {0, 0, 0},
         {0, kH, 0, kH},
         {{0, -3, 3}, {0, -3, -3}, {0, 3, 3}}},
        {"90° about y, LPS",
         "LPS",
         "1",
         {0, 0, 0},
         {0, kH, 0, kH},
         {{0, 3, 3}, {0, 3, -3}, {0, -3, 3}}},
        {"90° about z, RAS",
         "RAS",
         "1",
         {0, 0, 0},
         {0, 0, kH, kH},
         {{3, -3, 0}, {3, 3, 0}, {-3, -3, 0}}},
        {"90° about z, LPS",
         "LPS",
         "1",
         {0, 0, 0},
         {0, 0, kH, kH},
         {{-3, 3, 0}, {-3, -3, 0}, {3, 3, 0}}},
        {"translated, RAS",
         "RAS",
         "1",
         {10, 20, 30},
         {0, 0, 0, 1},
         {{7, 17, 30}, {13, 17, 30}, {7, 23, 30}}},
        {"translated in metres, scale 1000, LPS (the default)",
         "",
         "1000",
         {0.01f, 0.02f, 0.03f},
         {0, 0, 0, 1},
         {{-7, -17, 30}, {-13, -17, 30}, {-7, -23, 30}}},
    };
    // Each case gets a fresh Rig with spacing 2 x 3 x 5 mm; the 5 never shows, since every checked
    // voxel has k = 0. Last case: 0.01 m times 1000 is 10 mm, and LPS negates x and y, so voxel
    // (0, 0) lands at (−10 + 3, −20 + 3, 30) = (−7, −17, 30).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.coordinates, c.scale, "2 3 5");
        Event e = imageEvent(c.position, c.orientation);
        ASSERT_TRUE(rig.sendUntil(e, "IMAGE", 1));
        IgtlTestClient::Received received;
        // Keeps the last IMAGE, since sendUntil may have delivered several copies of the event.
        for (const auto& r : rig.client->messages())
            if (r.type == "IMAGE") received = r;
        igtl::ImageMessage::Pointer image = unpackImage(received);
        ASSERT_TRUE(image);
        int size[3];
        image->GetDimensions(size);
        EXPECT_EQ(size[0], 4) << "i runs along a row: the columns";
        EXPECT_EQ(size[1], 3) << "j over the rows";
        EXPECT_EQ(size[2], 1);
        float spacing[3];
        image->GetSpacing(spacing);
        igtl::Matrix4x4 m;
        image->GetMatrix(m);
        const int voxels[3][2] = {{0, 0}, {3, 0}, {0, 2}};
        for (int v = 0; v < 3; ++v) {
            // (n − 1) / 2 is 1.5 for 4 columns and 1 for 3 rows, so voxel (0, 0) is (−1.5, −1, 0),
            // which is (−3, −3, 0) mm with spacing 2 and 3.
            const double offset[3] = {voxels[v][0] - (size[0] - 1) / 2.0,
                                      voxels[v][1] - (size[1] - 1) / 2.0, 0};
            for (int r = 0; r < 3; ++r) {
                double ras = m[r][3];
                // Translation column m[r][3] plus row r of R · S · offset, each unit column k
                // scaled by spacing[k].
                for (int k = 0; k < 3; ++k) ras += m[r][k] * spacing[k] * offset[k];
                EXPECT_NEAR(ras, c.corners[v][r], 0.01) << "voxel " << v << " coordinate " << r;
            }
        }
    }
}

TEST(IgtlImageGeometry, ImagesWithoutAValidPoseAreNotSent) {
    Rig rig("", "1", "1.5");
    const float origin[3] = {0, 0, 0}, identity[4] = {0, 0, 0, 1};
    Event placed = imageEvent(origin, identity);
    // poseValid 1.0 marks the pose usable; the 0.0 below marks it lost.
    placed.setAttribute("poseValid", 1.0f);
    ASSERT_TRUE(rig.sendUntil(placed, "IMAGE", 1));
    const igtl::ImageMessage::Pointer first = unpackImage(rig.client->messages().back());
    ASSERT_TRUE(first);
    float spacing[3];
    first->GetSpacing(spacing);
    EXPECT_FLOAT_EQ(spacing[0], 1.5f) << "one number: square pixels";
    EXPECT_FLOAT_EQ(spacing[1], 1.5f);
    EXPECT_FLOAT_EQ(spacing[2], 1.5f);

    Event lost = imageEvent(origin, identity);
    lost.setAttribute("poseValid", 0.0f);
    // The baseline makes the wait look for a STATUS sent after the lost pose, not an earlier one.
    const std::size_t statuses = rig.count("STATUS");
    ASSERT_TRUE(rig.sendUntil(lost, "STATUS", statuses + 1));
    // A client connecting now is told the images have no place, and gets no
    // earlier image as the current one.
    IgtlTestClient late(rig.module.port());
    ASSERT_TRUE(late.waitFor(5000, [](const auto& m) {
        return std::any_of(m.begin(), m.end(),
                           [](const auto& r) { return r.type == "STATUS" && r.name == "MR"; });
    }));
    // Gives any IMAGE that might follow the STATUS 100 ms to arrive, so the loop below would catch
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& r : late.messages()) {
        if (r.name != "MR") continue;
        EXPECT_NE(r.type, "IMAGE") << "the last placed image, told as current";
        if (r.type == "STATUS") {
            EXPECT_EQ(statusCode(r), igtl::StatusMessage::STATUS_NOT_PRESENT);
        }
    }
    const std::size_t images = rig.count("IMAGE");
    // A placed image after the lost one must resume the IMAGE stream; the baseline again excludes
    // earlier images.
    ASSERT_TRUE(rig.sendUntil(placed, "IMAGE", images + 1));

    // From the first image on: IMAGE..., STATUS not present, STATUS OK, IMAGE;
    // nothing between the two STATUS.
    std::vector<std::string> sequence;
    for (const auto& r : rig.client->messages()) {
        // From the first IMAGE on, every STATUS enters with its code while runs of IMAGE collapse
        // into one entry. Resent images therefore do not matter, but a repeated or extra STATUS
        // changes the sequence.
        if (r.name != "MR" || (sequence.empty() && r.type != "IMAGE")) continue;
        if (r.type == "STATUS") {
            sequence.push_back("STATUS " + std::to_string(statusCode(r)));
        } else if (sequence.empty() || sequence.back() != r.type) {
            sequence.push_back(r.type);
        }
    }
    const std::vector<std::string> expected = {
        "IMAGE", "STATUS " + std::to_string(igtl::StatusMessage::STATUS_NOT_PRESENT),
        "STATUS " + std::to_string(igtl::StatusMessage::STATUS_OK), "IMAGE"};
    EXPECT_EQ(sequence, expected);
}
