// Waveform peaks: the smallest and largest sample of consecutive blocks of a signal, kept at one
// fine resolution and merged down to any coarser one, so a page can draw a long recording
// without its samples.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

namespace platform {

struct WaveformPeaks {
    int sample_rate_hz = 0;
    std::size_t n_samples = 0;
    std::size_t block = 0;  // samples per fine block (the last block may be shorter)
    std::vector<float> min;
    std::vector<float> max;
};

// Min and max of every block of `block` samples (block >= 1); an empty signal has no blocks.
WaveformPeaks compute_peaks(std::span<const float> samples, int sample_rate_hz, std::size_t block);

// compute_peaks of an audio file mixed to mono, read block by block (the whole signal is never
// held). Blocks are PEAK_BLOCK_SECONDS long at the file's rate, at least one sample. Throws
// platform::FormatError naming the file when it is not readable as audio.
inline constexpr double PEAK_BLOCK_SECONDS = 0.005;
WaveformPeaks read_peaks(const std::filesystem::path& path);

// The peaks merged into `points` pairs spread evenly over the whole signal (fewer when the fine
// blocks are fewer): pair i covers fine blocks [i * n / points, (i + 1) * n / points).
WaveformPeaks merge_peaks(const WaveformPeaks& fine, std::size_t points);

}  // namespace platform
