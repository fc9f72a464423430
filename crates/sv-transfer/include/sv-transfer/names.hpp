// The name under which a received item is stored: one plain component that every file
// system of the product takes as it is.
#pragma once

#include <string>
#include <string_view>

namespace sv::transfer {

// The longest cleaned name, in UTF-8 bytes: room is left for the " 9999" that a taken name
// gets, within the 255 units a component may have.
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 240;
inline constexpr std::size_t FILE_NAME_MAX_CHARS = 200;

// Cleans the name a client offered:
// 1. white space (the Unicode White_Space characters, TAB, LF, CR and NEL among them) is
//    trimmed at both ends;
// 2. separators ('/', '\', ':'), control characters (U+0000-U+001F, U+007F-U+009F), the
//    characters < > " | ? * and the bidirectional controls that can disguise an
//    extension become '-';
// 3. leading dots are removed, and the white space they stood before;
// 4. at most 200 characters are kept;
// 5. trailing dots and white space are dropped (Windows would drop them itself and then
//    not find the file);
// 6. the name is cut to 240 bytes at a character boundary, keeping a short extension
//    (and dropping what step 5 drops);
// 7. a name that is only an extension (nothing but white space before its first dot) gets
//    "File" for that part, cut again to fit;
// 8. a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM/LPT with superscript
//    digits, CONIN$, CONOUT$; any case; the part before the first dot, trailing blanks not
//    counted) gets a '_' in front, cut again to fit;
// 9. "File" when nothing is left.
// Ill-formed UTF-8 reads as U+FFFD. The result always passes is_plain_file_name.
std::string sanitize_file_name(std::string_view name);

// Whether the name is one plain component as the cleaning gives them: valid UTF-8, not
// empty, at most 240 bytes, something other than white space before its first dot (so no
// leading dot), none of the replaced characters, no white space at either end, no trailing
// dot, no reserved device name.
bool is_plain_file_name(std::string_view name);

}  // namespace sv::transfer
