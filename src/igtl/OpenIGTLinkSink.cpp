/*
 * Turns each incoming event into an item for the server. It first counts the event in the shared
 * sink state and hands it to the recorder, then posts an IMAGE or TRANSFORM item whose pose is
 * converted to the wire frame and scaled. visible_ tracks whether the last event was usable, and
 * setVisible posts a STATUS only on a change, so a run of unusable events produces a single
 * STATUS.
 */
#include "OpenIGTLinkSink.h"

#include <ace/Log_Msg.h>

#include <typeinfo>

#include "Image.h"
#include "ot/OSUtils.h"
#include "ot/Pose.h"

namespace ot {

OpenIGTLinkSink::OpenIGTLinkSink(IgtlServer& server, std::string name, double scale,
                                 const float spacing[3], std::shared_ptr<IgtlSinkState> state,
                                 SessionRecorder& recorder, bool lps)
    : server_(server),
      state_(std::move(state)),
      recorder_(recorder),
      name_(std::move(name)),
      scale_(scale),
      spacing_{spacing[0], spacing[1], spacing[2]},
      lps_(lps) {}

void OpenIGTLinkSink::setVisible(bool visible, const IgtlItem& item) {
    if (visible == visible_) return;
    visible_ = visible;
    // The STATUS item copies the caller's item, so it carries the same device name and time as the
    // event that caused it.
    IgtlItem status = item;
    status.kind = IgtlItem::Kind::Status;
    status.visible = visible;
    server_.post(std::move(status));
}

void OpenIGTLinkSink::wireMatrix(const Event& event, float matrix[4][4]) const {
    const Pose pose = eventPose(event);
    // The frame conversion is applied before poseToMatrix applies scale_ to the position.
    poseToMatrix(lps_ ? lpsToRas(pose) : pose, scale_, matrix);
}

void OpenIGTLinkSink::onEventGenerated(Event& event, Node& generator) {
    // Counting and recording happen before any check, so events that are not sent are still
    // counted and recorded.
    state_->noteEvent(OSUtils::currentTime(), generator.getType());
    recorder_.record(event, name_);
    IgtlItem item;
    item.name = name_;
    item.timeMs = event.time();
    if (event.hasAttribute("image")) {
        const EventAttributeBase& attribute = event.getAttributeBase("image");
        // An "image" attribute of another type is logged and dropped, and visibility stays
        // unchanged.
        if (attribute.valueType() != typeid(Image)) {
            ACE_ERROR(
                (LM_ERROR,
                 ACE_TEXT(
                     "%N:%l: ot:OpenIGTLinkSink %C: \"image\" is a %C, not an image; not sent\n"),
                 name_.c_str(), attribute.genericName().c_str()));
            return;
        }
        // An image acquired while its tracker saw nothing has no place.
        const bool placed = !event.hasAttribute("poseValid") ||
                            event.getAttributeBase("poseValid").valueType() != typeid(float) ||
                            event.getAttribute<float>("poseValid") != 0;
        // The message is logged only on a transition, because visible_ still holds the previous
        // state until setVisible runs.
        if (placed != visible_)
            ACE_DEBUG((LM_INFO,
                       placed ? ACE_TEXT("%N:%l: ot:OpenIGTLinkSink %C: images have a pose again\n")
                              : ACE_TEXT("%N:%l: ot:OpenIGTLinkSink %C: image without a valid "
                                         "pose, not sent until one has a pose again\n"),
                       name_.c_str()));
        setVisible(placed, item);
        if (!placed) return;
        item.kind = IgtlItem::Kind::Image;
        // Copying the Image shares its sample buffer instead of copying the samples.
        item.image = static_cast<const EventAttribute<Image>&>(attribute).value;
        for (int i = 0; i < 3; ++i) item.spacing[i] = spacing_[i];
        wireMatrix(event, item.matrix);
        server_.post(std::move(item));
        return;
    }
    // Images and poses share visible_, so a confidence of 0 hides the device the same way an
    // unplaced image does.
    const bool visible = event.getConfidence() > 0;
    setVisible(visible, item);
    if (!visible) return;
    item.kind = IgtlItem::Kind::Transform;
    wireMatrix(event, item.matrix);
    server_.post(std::move(item));
}

}  // namespace ot
