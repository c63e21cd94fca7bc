#include "OpenIGTLinkSink.h"

#include <ace/Log_Msg.h>

#include <typeinfo>

#include "Image.h"
#include "ot/OSUtils.h"

namespace ot {

OpenIGTLinkSink::OpenIGTLinkSink(IgtlServer& server, std::string name, double scale,
                                 const float spacing[3], std::shared_ptr<IgtlSinkState> state,
                                 SessionRecorder& recorder)
    : server_(server),
      state_(std::move(state)),
      recorder_(recorder),
      name_(std::move(name)),
      scale_(scale),
      spacing_{spacing[0], spacing[1], spacing[2]} {}

void OpenIGTLinkSink::onEventGenerated(Event& event, Node& generator) {
    state_->noteEvent(OSUtils::currentTime(), generator.getType());
    recorder_.record(event, name_);
    IgtlItem item;
    item.name = name_;
    item.timeMs = event.time();
    if (event.hasAttribute("image")) {
        const EventAttributeBase& attribute = event.getAttributeBase("image");
        if (attribute.valueType() != typeid(Image)) {
            ACE_ERROR(
                (LM_ERROR,
                 ACE_TEXT(
                     "%N:%l: ot:OpenIGTLinkSink %C: \"image\" is a %C, not an image; not sent\n"),
                 name_.c_str(), attribute.genericName().c_str()));
            return;
        }
        item.kind = IgtlItem::Kind::Image;
        item.image = static_cast<const EventAttribute<Image>&>(attribute).value;
        for (int i = 0; i < 3; ++i) item.spacing[i] = spacing_[i];
        server_.post(std::move(item));
        return;
    }
    const bool visible = event.getConfidence() > 0;
    if (visible != visible_) {
        visible_ = visible;
        IgtlItem status = item;
        status.kind = IgtlItem::Kind::Status;
        status.visible = visible;
        server_.post(std::move(status));
    }
    if (!visible || event.getPosition().size() < 3 || event.getOrientation().size() < 4) return;
    item.kind = IgtlItem::Kind::Transform;
    IgtlMessages::poseMatrix(event.getPosition().data(), event.getOrientation().data(), scale_,
                             item.matrix);
    server_.post(std::move(item));
}

}  // namespace ot
