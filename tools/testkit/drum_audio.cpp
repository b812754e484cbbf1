// Synthetic drum stems.
#include "tools/testkit/drum_audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "platform/audio_io.h"

namespace testkit {

namespace {

// Every burst lasts 0.4 s, which is 17640 samples at 44100 Hz.
constexpr double BURST_S = 0.4;

// Uniform noise in [-1, 1) from a fixed generator (independent of the library's distributions).
double noise(std::mt19937& gen) {
    // For example, a generator value of 2^31 maps to 0.0.
    return static_cast<double>(gen()) / 2147483648.0 - 1.0;
}

void add_burst(std::vector<float>& out, std::size_t start, DrumSound sound, double rate,
               std::mt19937& gen) {
    // A burst is cut at the end of the signal, so a hit 100 samples before the end writes only 100
    // samples.
    const auto n = std::min(out.size() - start, static_cast<std::size_t>(BURST_S * rate));
    double phase = 0.0;
    double previous_noise = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double white = noise(gen);
        double v = 0.0;
        switch (sound) {
            case DrumSound::kick: {
                // The phase advances by one 60 Hz step per sample. The attack ramp reaches 1 after
                // 3 ms, about 132 samples at 44100 Hz.
                phase += 2.0 * std::numbers::pi * 60.0 / rate;
                v = 0.8 * std::min(1.0, t / 0.003) * std::exp(-t / 0.1) * std::sin(phase);
                break;
            }
            case DrumSound::snare:
                v = 0.5 * std::exp(-t / 0.05) * std::sin(2.0 * std::numbers::pi * 200.0 * t) +
                    0.3 * std::exp(-t / 0.04) * white;
                break;
            case DrumSound::hihat:
                // The difference of successive white samples acts as a first-order high-pass.
                v = 0.25 * std::exp(-t / 0.03) * (white - previous_noise);
                break;
        }
        // One value is drawn per sample for every sound, so the random sequence used does not
        // depend on which sound is made.
        previous_noise = white;
        // A raised-cosine fade over the second half ends the burst without a click.
        const double fade_from = 0.5 * BURST_S;
        // The fade runs from 0.2 s to 0.4 s: the factor is 1 at 0.2 s, 0.5 at 0.3 s and 0 at 0.4
        // s.
        if (t > fade_from) {
            v *= 0.5 + 0.5 * std::cos(std::numbers::pi * (t - fade_from) / (BURST_S - fade_from));
        }
        out[start + i] += static_cast<float>(v);
    }
}

}  // namespace

std::vector<float> drum_hits(std::span<const double> times_s, DrumSound sound, int sample_rate_hz,
                             double duration_s, std::uint32_t seed) {
    const auto rate = static_cast<double>(sample_rate_hz);
    // The length is rounded, so 2.5 s at 44100 Hz gives 110250 samples.
    std::vector<float> out(static_cast<std::size_t>(std::llround(duration_s * rate)), 0.0f);
    std::mt19937 gen(seed);
    for (double t : times_s) {
        const auto start = std::llround(t * rate);
        // Times may come in any order; overlapping bursts add together.
        if (start < 0 || static_cast<std::size_t>(start) >= out.size()) continue;
        add_burst(out, static_cast<std::size_t>(start), sound, rate, gen);
    }
    return out;
}

std::vector<float> mix(std::span<const std::vector<float>> signals) {
    std::vector<float> out;
    for (const auto& s : signals) {
        // The output grows to the longest signal, and a shorter one adds only into its start.
        if (out.size() < s.size()) out.resize(s.size(), 0.0f);
        for (std::size_t i = 0; i < s.size(); ++i)
            out[i] += s[i];
    }
    return out;
}

void write_mono_wav(const std::filesystem::path& path, std::span<const float> samples,
                    int sample_rate_hz) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    platform::write_wav(path, samples, sample_rate_hz, platform::WavEncoding::pcm16);
}

}  // namespace testkit
