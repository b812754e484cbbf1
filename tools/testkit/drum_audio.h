// Synthetic drum stems for tests and benchmarks: decaying bursts at known times.
//
//   kick:  a 60 Hz sine with a 3 ms attack, decaying over about 0.1 s
//   snare: a 200 Hz tone with noise, decaying over about 50 ms
//   hihat: high-passed noise decaying over about 30 ms
//
// Each burst lasts 0.4 s and fades out smoothly. Noise comes from a fixed-seed generator, so the
// same call writes the same samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace testkit {

enum class DrumSound { kick, snare, hihat };

// duration_s seconds of mono audio with one burst starting at each time (times outside the
// signal are skipped); peak amplitude stays below 1 for hits that do not overlap.
std::vector<float> drum_hits(std::span<const double> times_s, DrumSound sound, int sample_rate_hz,
                             double duration_s, std::uint32_t seed = 1);

// Sample-wise sum of equally long signals.
std::vector<float> mix(std::span<const std::vector<float>> signals);

// Writes a mono 16-bit WAV (creates parent folders).
void write_mono_wav(const std::filesystem::path& path, std::span<const float> samples,
                    int sample_rate_hz);

}  // namespace testkit
