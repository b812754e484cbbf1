// JSON text in the conventional default layout: {"a": 1, "b": [2, 3.5]}.
// A space after each comma and colon, no indentation, non-ASCII escaped as \uXXXX, floats in
// shortest round-trip form ("1.0", "0.30000000000000004", "1e-05", "1e+16").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// Throws std::domain_error for a NaN or infinite number anywhere in the value: no JSON reader
// accepts one, so writing it would hand out a document nothing can read.
std::string dump_default(const nlohmann::json& value);

// Shortest round-trip text of a double as the conventional writer prints it ("NaN", "Infinity"
// and "-Infinity" for the non-finite ones, which only text formats other than JSON may take).
std::string float_repr(double x);

// Writes text to path through a temporary file in the same folder and a rename, so the target
// is either the old or the new content, never half a file.
void write_file_atomic(const std::filesystem::path& path, const std::string& text);

// The whole content of a file. Throws platform::IoError naming it when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// A small JSON state file: none when it does not exist; throws platform::FormatError
// "{path}: not valid JSON" when it is not JSON, IoError when it cannot be read.
std::optional<nlohmann::json> read_json_state(const std::filesystem::path& path);

// Removes the temporary files that write_file_atomic of `path` left behind in another process
// (one killed mid-write): "{name}.tmp-{pid}-{n}" beside it with a pid other than this process's.
// Answers how many it removed; never throws.
int remove_stale_temporaries(const std::filesystem::path& path) noexcept;

}  // namespace platform
