// Controls and counters of the simulated clipboard, for tests (simulation build only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sv-platform/clipboard.hpp"

namespace sv::platform::clipboard_sim {

// Everything back to the start: no content, no registered names, controls and counts cleared.
void reset();

// Another program keeps the clipboard open for this long from now (0 lets it go): every
// OpenClipboard meanwhile fails with ERROR_ACCESS_DENIED.
void hold_by_other_program(std::chrono::milliseconds how_long);
// Blocks allocated from now on are this many bytes larger than asked (GlobalSize shows it).
void set_block_slack(std::size_t extra_bytes);
// The next GlobalAlloc, GlobalLock, SetClipboardData or window creation fails.
void fail_next_allocation();
void fail_next_lock();
void fail_next_placement();
void fail_next_window();

// GetClipboardOwner: the window that emptied the clipboard last (0: none, or another
// program's).
WindowHandle owner();
// How often another program, emptying the clipboard, had to send WM_DESTROYCLIPBOARD to a live
// owner window of this process and wait for its thread to take it. The simulated clipboard
// windows have no message loop: on Windows such a program waits until the owner's thread
// retrieves messages (Wine gives up after 5 s).
std::uint64_t waits_on_owner();

// Another program replaces the whole content with these formats (one changed session).
void put_as_other_program(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats);
// The same by a program whose window stays the clipboard's owner and whose thread takes no
// messages (it hangs): from now on an EmptyClipboard here waits for its WM_DESTROYCLIPBOARD to
// be taken, and with `render_late` a GetClipboardData of its formats for their WM_RENDERFORMAT,
// until `hung_owner_answers` (Windows waits without end; Wine gives up after 5 s). With
// SORVALA_CLIPBOARD_FILE the hang is the file FILE.hung-owner, so another process sees it too
// (only EmptyClipboard waits then).
void put_as_hung_program(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats,
                         bool render_late);
void hung_owner_answers();
// How many calls here waited for a hung owner so far (counted when they began to wait).
std::uint64_t waits_for_hung_owner();
// A copy of the whole block of one format, as another program would read it; empty when
// the format is not on the clipboard.
std::vector<std::uint8_t> peek(std::uint32_t format);
// The formats on the clipboard, in ascending order.
std::vector<std::uint32_t> formats();

std::uint64_t open_count();       // successful OpenClipboard calls
std::size_t unfreed_blocks();     // allocated blocks neither freed nor owned by the clipboard
std::uint32_t sequence_number();  // GetClipboardSequenceNumber
bool is_open();
// Called (on the closing thread, outside the clipboard's lock) for each update a listener
// window receives.
void on_update(std::function<void(WindowHandle)> callback);
std::uint64_t update_count(WindowHandle window);

}  // namespace sv::platform::clipboard_sim
