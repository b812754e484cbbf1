// Console lines. Library code never prints: it takes a LogLine and hands it whole lines, each
// beginning with its bracketed tag ("[curve_fit] ..."). The service passes its console; tests
// collect the lines; an empty LogLine drops them.
#pragma once

#include <functional>
#include <string>

namespace platform {

using LogLine = std::function<void(const std::string&)>;

// Hands the line to log when one is set.
inline void log_line(const LogLine& log, const std::string& line) {
    if (log) log(line);
}

}  // namespace platform
