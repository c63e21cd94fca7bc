#include "NDISource.h"

namespace ot {

NDISource::NDISource(bool dynamicTool) : dynamic(dynamicTool) {
    // NDIModule keeps and deletes its nodes; the context must not.
    setOwnedByFactory();
}

}  // namespace ot
