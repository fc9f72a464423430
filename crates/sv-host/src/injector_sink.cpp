#include "sv-host/injector_sink.hpp"

namespace sv::host {

InjectorInputSink::InjectorInputSink(std::shared_ptr<input::InputInjector> injector,
                                     std::shared_ptr<CommandKeyCell> command_key, CommandKeySetter set_mode,
                                     std::optional<PasteClipboard> clipboard)
    : injector_(std::move(injector)),
      command_key_(std::move(command_key)),
      set_mode_(std::move(set_mode)),
      clipboard_(std::move(clipboard)) {}

InjectorInputSink::~InjectorInputSink() {
    if (injector_) injector_->stop();
}

void InjectorInputSink::refresh_mode() {
    const std::uint8_t setting = command_key_ ? command_key_->load() : 0;
    if (setting == applied_mode_) return;
    applied_mode_ = setting;
    if (set_mode_) set_mode_(*injector_, setting == 1);
}

bool InjectorInputSink::input_allowed() { return injector_->input_allowed_now(); }

void InjectorInputSink::handle_event(const proto::InputEvent& event, const DisplayGeometry& geometry) {
    refresh_mode();
    injector_->handle_input_event(event, input::StreamGeometry{geometry.display_id, geometry.width, geometry.height});
}

void InjectorInputSink::paste() {
    refresh_mode();
    // The keys go either way: a writer that is late or gone only costs the wait.
    if (clipboard_ && clipboard_->shared) transfer::paste_pending_clipboard(*clipboard_->shared, clipboard_->writer);
    injector_->inject_paste_keys();
}

void InjectorInputSink::release_all() { injector_->release_all_input(); }

}  // namespace sv::host
