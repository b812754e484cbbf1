/*
 * Summarizes mono audio as the minimum and maximum of each block of samples. add_samples chooses
 * blocks from the running sample count, so a signal fed in several chunks gives the same blocks as
 * one call. compute_peaks works on samples in memory, read_peaks streams a file in 65536-sample
 * chunks or decodes it whole when the reader lacks random access, and merge_peaks reduces a
 * summary to fewer, wider points.
 */
#include "platform/waveform_peaks.h"

#include <algorithm>
#include <cmath>

#include "platform/audio_io.h"

namespace platform {

namespace {

// Adds samples to the running blocks of `peaks`, starting a new block every `block` samples.
void add_samples(WaveformPeaks& peaks, std::span<const float> samples) {
    for (float s : samples) {
        // With block 4 and chunks of 6, samples 4 to 7 form one block across two calls; the last
        // block may be partial.
        if (peaks.n_samples % peaks.block == 0) {
            peaks.min.push_back(s);
            peaks.max.push_back(s);
        } else {
            peaks.min.back() = std::min(peaks.min.back(), s);
            peaks.max.back() = std::max(peaks.max.back(), s);
        }
        ++peaks.n_samples;
    }
}

}  // namespace

WaveformPeaks compute_peaks(std::span<const float> samples, int sample_rate_hz, std::size_t block) {
    WaveformPeaks peaks;
    peaks.sample_rate_hz = sample_rate_hz;
    // A block of 0 becomes 1, which keeps the modulo above from dividing by zero.
    peaks.block = std::max<std::size_t>(block, 1);
    peaks.min.reserve(samples.size() / peaks.block + 1);
    peaks.max.reserve(samples.size() / peaks.block + 1);
    add_samples(peaks, samples);
    return peaks;
}

WaveformPeaks read_peaks(const std::filesystem::path& path) {
    std::vector<float> buffer(1 << 16);
    MonoAudioReader reader(path);
    const auto block = static_cast<std::size_t>(
        std::max(1.0, std::round(PEAK_BLOCK_SECONDS * reader.sample_rate_hz())));
    if (!reader.random_access()) {
        MonoAudio audio = read_audio_mono(path);
        return compute_peaks(audio.samples, audio.sample_rate_hz, block);
    }
    // An empty span only fixes the rate and block size; the chunks below fill the blocks.
    WaveformPeaks peaks = compute_peaks({}, reader.sample_rate_hz(), block);
    for (std::size_t start = 0; start < reader.size(); start += buffer.size()) {
        std::span<float> out(buffer.data(), std::min(buffer.size(), reader.size() - start));
        reader.read(start, out);
        add_samples(peaks, out);
    }
    return peaks;
}

WaveformPeaks merge_peaks(const WaveformPeaks& fine, std::size_t points) {
    const std::size_t n = fine.min.size();
    points = std::min(points, n);
    WaveformPeaks merged;
    merged.sample_rate_hz = fine.sample_rate_hz;
    merged.n_samples = fine.n_samples;
    // The nominal width is rounded down, e.g. 10 blocks of 441 into 4 points gives 1102.
    merged.block = points == 0 ? fine.block : fine.block * n / points;
    merged.min.resize(points);
    merged.max.resize(points);
    for (std::size_t i = 0; i < points; ++i) {
        // Point i covers fine blocks [i*n/points, (i+1)*n/points), e.g. n = 10, points = 4 gives
        // 0-2, 2-5, 5-7, 7-10. These ranges are never empty because points was clamped to n.
        const std::size_t begin = i * n / points;
        const std::size_t end = (i + 1) * n / points;
        merged.min[i] = *std::min_element(fine.min.begin() + static_cast<std::ptrdiff_t>(begin),
                                          fine.min.begin() + static_cast<std::ptrdiff_t>(end));
        merged.max[i] = *std::max_element(fine.max.begin() + static_cast<std::ptrdiff_t>(begin),
                                          fine.max.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return merged;
}

}  // namespace platform
