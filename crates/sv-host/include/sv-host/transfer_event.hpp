// What the transfer engine reports about one transfer; the server hands it to the
// application unchanged inside `HostEvent` Transfer. The records live with the engine.
#pragma once

#include "sv-transfer/transfer.hpp"

namespace sv::host {

using transfer::transfer_error_text;
using transfer::TransferError;
using transfer::TransferErrorKind;
using transfer::TransferEvent;
using transfer::TransferKind;

}  // namespace sv::host
