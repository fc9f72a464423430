// The dialog pairing prompt of the tray mode: one task dialog per request on its own
// "sorvala-pairing" thread, with Allow and Decline buttons. It is built together with the
// tray front end; until then only its shape is declared here.
#pragma once

#include <memory>

#include "ui/frontend.hpp"

namespace sorvala {

// The dialog prompt with an empty table of open dialogs. Defined by the tray front end.
std::shared_ptr<PairingPrompt> new_dialog_table(std::shared_ptr<ControllerLink> link);

}  // namespace sorvala
