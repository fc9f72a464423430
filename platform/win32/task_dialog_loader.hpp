// Where TaskDialogIndirect comes from: version 6 of the common controls, which the program's
// manifest asks for. comctl32.dll is loaded the first time a dialog needs it and stays loaded
// for the rest of the process, so that each dialog neither loads it again nor leaves one more
// reference behind.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <mutex>

namespace sv::platform {

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
using LoadModuleFn = HMODULE(WINAPI*)(LPCWSTR);

class TaskDialogLoader {
public:
    explicit TaskDialogLoader(LoadModuleFn load) : load_(load) {}
    TaskDialogLoader(const TaskDialogLoader&) = delete;
    TaskDialogLoader& operator=(const TaskDialogLoader&) = delete;

    // The function, looked up on the first call (from any thread) and kept; null when the
    // module or the function is missing, which is not looked for again.
    TaskDialogIndirectFn function();

private:
    LoadModuleFn load_;
    std::once_flag once_;
    TaskDialogIndirectFn function_ = nullptr;
};

// The process's own loader, over LoadLibraryW.
TaskDialogIndirectFn task_dialog_function();

}  // namespace sv::platform
