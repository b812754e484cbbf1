// Small helpers over pugixml for documents that keep numbers and id lists in element text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace platform {

// Text of the first child element with this name ("" when the child is missing or has no text).
std::string_view child_text(pugi::xml_node node, const char* name);

// Leading and trailing white space removed.
std::string_view strip(std::string_view text);

// Tokens separated by runs of white space.
std::vector<std::string_view> split_ws(std::string_view text);

// A decimal integer, optionally signed and surrounded by white space. Throws FormatError with
// "{what}: not an integer: '{text}'" otherwise.
long long parse_int(std::string_view text, std::string_view what);

// A decimal number (optionally signed, surrounded by white space; "inf" and "nan" accepted).
// Throws FormatError with "{what}: not a number: '{text}'" otherwise.
double parse_double(std::string_view text, std::string_view what);

}  // namespace platform
