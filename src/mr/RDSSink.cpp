/*
 * Forwards each observed event to its module's reference when a module is set.
 */
#include "RDSSink.h"

#include "RDSModule.h"

namespace ot {

void RDSSink::onEventGenerated(Event& event, Node&) {
    if (module_) module_->storeReference(event);
}

}  // namespace ot
