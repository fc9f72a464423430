// Controls and records of the simulated warning box, for tests (simulation build only).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sv::platform::shell_sim {

// From now on a warning box stays up, its call waiting as a real box waits for its OK,
// until `dismiss_warning_box` (or, so that nothing waits for ever, `WARNING_BOX_LIMIT`).
void hold_warning_boxes(bool hold);
inline constexpr std::chrono::seconds WARNING_BOX_LIMIT{60};
// Ends the box that is up, or the next one held.
void dismiss_warning_box();
// Every box shown, as "caption: body", oldest first.
std::vector<std::string> warning_boxes();

}  // namespace sv::platform::shell_sim
