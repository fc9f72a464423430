// The Send Files dialog thread.
#include "ui/send_files.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell.hpp"
#include "sv-platform/dialogs.hpp"
#include "sv-platform/thread_name.hpp"
#include "text_utf.hpp"
#include "ui/tray.hpp"

namespace sorvala {

namespace pf = sv::platform;

namespace {

constexpr std::uint32_t OPEN_DIALOG_FLAGS =
    pf::kOfnExplorer | pf::kOfnFileMustExist | pf::kOfnPathMustExist | pf::kOfnAllowMultiSelect;

}  // namespace

void choose_files_to_send_dialog(std::shared_ptr<TrayShared> shared, pf::WindowHandle owner, UiLanguage language) {
    // A failed initialisation does not stop the dialog; only a success is balanced.
    const std::int32_t com = pf::co_initialize_apartment();

    std::vector<char16_t> buffer(OPEN_DIALOG_BUFFER_UNITS, u'\0');
    const std::u16string title = utf8_to_utf16_lossy(tr(language, MessageId::ChooserTitle));
    // One filter, named in the language, of every file; the pairs end with an empty string.
    std::u16string filter = utf8_to_utf16_lossy(tr(language, MessageId::ChooserAllFiles));
    filter += u'\0';
    filter += u"*.*";
    filter += u'\0';
    filter += u'\0';

    pf::OpenFileName dialog;
    dialog.owner = owner;
    dialog.filter = filter.c_str();
    dialog.file = buffer.data();
    dialog.max_file = static_cast<std::uint32_t>(buffer.size());
    dialog.title = title.c_str();
    dialog.flags = OPEN_DIALOG_FLAGS;
    bool hand_over = false;
    if (pf::get_open_file_name(dialog)) {
        shared->put_chosen_files(parse_open_file_multiselect(buffer));
        hand_over = true;
    } else if (pf::comm_dlg_extended_error() == pf::kFnerrBufferTooSmall) {
        shared->put_chosen_files({}, std::string(TOO_MANY_FILES_TEXT));
        hand_over = true;
    }
    if (hand_over) pf::post_message(owner, TRAY_FILES_CHOSEN_MESSAGE, 0, 0);
    if (com >= 0) pf::co_uninitialize();
}

void start_send_files_dialog(std::shared_ptr<TrayShared> shared, pf::WindowHandle owner, UiLanguage language) {
    try {
        std::thread([shared = std::move(shared), owner, language]() mutable {
            pf::set_current_thread_name("sorvala-open-dialog");
            choose_files_to_send_dialog(std::move(shared), owner, language);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no dialog: the command does nothing.
    }
}

}  // namespace sorvala
