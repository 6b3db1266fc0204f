// Device client: the firmware update operation (placeholder until the
// flashing steps land).
#include "src/client/client.h"

namespace kiv {

std::optional<bool> Client::_update_firmware() {
    log_->error("Firmware update is not available in this build");
    return false;
}

}  // namespace kiv
