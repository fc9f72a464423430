// The simulation's one DeleteObject reaches the bitmaps of both simulations that hand them
// out: the cursor's (GetIconInfo) and the icons' (CreateDIBSection, CreateBitmap).
#pragma once

#include "sv-platform/cursor.hpp"

namespace sv::platform::sim_gdi {

// Deletes a bitmap made for an icon; false when it is not one.
bool delete_icon_bitmap(BitmapHandle object);

}  // namespace sv::platform::sim_gdi
