// printf-style formatting into a std::string of whatever length the result needs.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    const int length = std::snprintf(nullptr, 0, fmt, args...);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace platform
