#include "Registration.h"

#include <ace/Log_Msg.h>

#include <vector>

#include "EndoScoutModule.h"
#include "Image.h"
#include "ImageFileSinkFactory.h"
#include "LinuxPortIo.h"
#include "NDIModule.h"
#include "OpenIGTLinkModule.h"
#include "RDSModule.h"
#include "ReplayModule.h"
#include "SerButtonModule.h"
#include "StatusModule.h"
#include "TransformFactory.h"
#include "ZRLCommonNodeFactory.h"

namespace {

// The modules and factories live for the whole process and are never destroyed
// (device threads may still unwind when main returns); this list keeps them
// reachable so that leak checkers do not report them.
template <typename T>
T* keep(T* object) {
    static auto* kept = new std::vector<void*>;
    kept->push_back(object);
    return object;
}

}  // namespace

int registerModules(ot::Context& context) {
    auto* ndi = keep(new ot::NDIModule);
    context.addFactory(*ndi);
    context.addModule("NDIConfig", *ndi);

    auto* serButton = keep(new ot::SerButtonModule(*keep(new ot::LinuxPortIo)));
    context.addFactory(*serButton);
    context.addModule("SerButtonConfig", *serButton);

    auto* endoScout = keep(new ot::EndoScoutModule);
    context.addFactory(*endoScout);
    context.addModule("EndoScoutConfig", *endoScout);

    auto* rds = keep(new ot::RDSModule);
    context.addFactory(*rds);
    context.addModule("RDSConfig", *rds);

    auto* replay = keep(new ot::ReplayModule);
    context.addFactory(*replay);
    context.addModule("ReplayConfig", *replay);

    auto* openIGTLink = keep(new ot::OpenIGTLinkModule);
    context.addFactory(*openIGTLink);
    context.addModule("OpenIGTLinkConfig", *openIGTLink);

    // A named Transform takes its matrix from OpenIGTLink clients: it needs the server.
    auto* transforms =
        keep(new ot::TransformFactory([openIGTLink] { return openIGTLink->isInitialized() != 0; }));
    context.addFactory(*transforms);
    openIGTLink->setTransformReceiver([transforms](const std::string& name,
                                                   const ot::Pose& matrix) {
        // Clients send TRANSFORMs of every kind; only the names of live Transforms matter.
        if (!transforms->accepts(name)) return;
        std::string why;
        if (!transforms->receive(name, matrix, why))
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:TRANSFORM \"%C\" from a client ignored: %C\n"),
                       name.c_str(), why.c_str()));
    });

    // Last: its snapshot then holds what the device modules published in the same pass.
    auto* status = keep(new ot::StatusModule(context));
    context.addModule("StatusPageConfig", *status);

    ot::EventAttributeBase::registerType("ZarUdidImage", typeid(ot::Image),
                                         ot::createImageAttribute);
    return 0;
}

int registerNodeFactories(ot::Context& context) {
    // The reconstruction's workers start, publish and stop with the main loop.
    auto* recon = keep(new ot::ZRLCommonNodeFactory);
    context.addFactory(*recon);
    context.addModule(*recon);
    context.addFactory(*keep(new ot::ImageFileSinkFactory));
    return 0;
}
