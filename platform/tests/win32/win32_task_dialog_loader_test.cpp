// The task dialog's loader, under Wine: comctl32.dll is loaded once for all dialogs, whichever
// threads ask, and a module that is not there is not looked for again.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "task_dialog_loader.hpp"

namespace sv::platform {
namespace {

std::atomic<int> loads{0};
std::atomic<bool> other_name{false};

HMODULE WINAPI counted_load(LPCWSTR name) {
    ++loads;
    if (std::wstring(name) != L"comctl32.dll") other_name = true;
    return LoadLibraryW(name);
}

HMODULE WINAPI missing_module(LPCWSTR) {
    ++loads;
    return nullptr;
}

TEST(Win32TaskDialogLoader, LoadsTheCommonControlsOnceForEveryDialogOnEveryThread) {
    loads = 0;
    TaskDialogLoader loader(&counted_load);
    const TaskDialogIndirectFn first = loader.function();
    std::vector<std::thread> threads;
    std::atomic<int> different{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (loader.function() != first) ++different;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_FALSE(other_name.load());
    EXPECT_EQ(different.load(), 0);
    // What was found is the module's own export.
    HMODULE controls = GetModuleHandleW(L"comctl32.dll");
    ASSERT_NE(controls, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(first), reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
}

TEST(Win32TaskDialogLoader, AMissingModuleIsNotLookedForAgain) {
    loads = 0;
    TaskDialogLoader loader(&missing_module);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(loader.function(), nullptr);
    EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace sv::platform
