/*
 * Guards a weak controller reference with one mutex; the flag outlives the controller, so the cell
 * never takes another.
 */
#include "ui/frontend.hpp"

namespace sorvala {

bool ControllerLink::set(const std::shared_ptr<UiController>& controller) {
    const std::lock_guard guard(lock_);
    if (filled_) return false;
    filled_ = true;
    controller_ = controller;
    return true;
}

std::shared_ptr<UiController> ControllerLink::get() const {
    const std::lock_guard guard(lock_);
    return controller_.lock();
}

}  // namespace sorvala
