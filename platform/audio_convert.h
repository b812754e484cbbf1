// Whole-file audio conversions through libsndfile, block by block (no file is held in memory):
// any readable recording to 16-bit FLAC, and a FLAC stem to PCM WAV.
#pragma once

#include <filesystem>

namespace platform {

// All channels at the source's own rate, 16-bit FLAC. Throws FormatError naming the file that
// could not be read or written.
void convert_to_flac16(const std::filesystem::path& source, const std::filesystem::path& target);

// A WAV of the same rate and channels; 16-bit or 24-bit PCM sources keep their sample format,
// anything else becomes 16-bit PCM. Throws FormatError naming the file.
void convert_to_wav(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace platform
