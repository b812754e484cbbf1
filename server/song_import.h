// Song import: turning the names a user types (artist, title) or a score carries (track names)
// into names that are safe as one path component.
#pragma once

#include <string>
#include <string_view>

namespace song_import {

inline constexpr std::string_view EMPTY_NAME_MESSAGE = "nombre vacío luego de sanitizar";

// The name cleaned for use as one path component (UTF-8 in, UTF-8 out):
//   1. white space (Unicode) trimmed from both ends;
//   2. the characters < > : " / \ | ? * and the control characters U+0000-U+001F deleted;
//   3. every remaining run of white space replaced by one blank;
//   4. trailing blanks and dots removed.
// A leading blank produced by step 2 stays (": Live" gives " Live"). Bytes that are not valid
// UTF-8 are kept as they are and count as neither space nor deleted. Throws platform::ValueError
// "nombre vacío luego de sanitizar" when nothing is left.
std::string sanitize_component(std::string_view name);

}  // namespace song_import
