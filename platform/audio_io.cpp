#include "platform/audio_io.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <string>

#include "platform/errors.h"

namespace platform {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace

MonoAudio read_audio_mono(const std::filesystem::path& path) {
    SF_INFO info{};
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw FormatError("cannot read audio file " + path.string() + ": " + sf_strerror(nullptr));
    }
    // Integer PCM is scaled by 1 / 2^(bits - 1), so full scale is exactly -1.
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    MonoAudio out;
    out.sample_rate_hz = info.samplerate;
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> block(4096 * channels);
    out.samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)));
    while (true) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            const float* frame = block.data() + static_cast<std::size_t>(i) * channels;
            if (channels == 1) {
                out.samples.push_back(frame[0]);
                continue;
            }
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c)
                sum += frame[c];
            out.samples.push_back(sum / static_cast<float>(channels));
        }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw FormatError("error while reading audio file " + path.string() + ": " +
                          sf_strerror(file.get()));
    }
    return out;
}

std::vector<float> resample(std::span<const float> samples, int from_rate_hz, int to_rate_hz) {
    if (from_rate_hz <= 0 || to_rate_hz <= 0) {
        throw ValueError("resample: sample rates must be positive, got " +
                         std::to_string(from_rate_hz) + " and " + std::to_string(to_rate_hz));
    }
    if (from_rate_hz == to_rate_hz) return {samples.begin(), samples.end()};
    const auto n_out = static_cast<std::size_t>(
        std::ceil(static_cast<double>(samples.size()) * to_rate_hz / from_rate_hz));
    std::vector<float> out(n_out + 64, 0.0f);
    if (samples.empty()) return {};
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t done_in = 0;
    std::size_t done_out = 0;
    const soxr_error_t err =
        soxr_oneshot(from_rate_hz, to_rate_hz, 1, samples.data(), samples.size(), &done_in,
                     out.data(), out.size(), &done_out, &io, &quality, nullptr);
    if (err) throw ValueError(std::string("resample: ") + err);
    out.resize(n_out, 0.0f);  // zero-pads when the resampler delivered fewer samples
    return out;
}

MonoAudio load_audio_mono(const std::filesystem::path& path, int target_rate_hz) {
    MonoAudio audio = read_audio_mono(path);
    if (audio.sample_rate_hz != target_rate_hz) {
        audio.samples = resample(audio.samples, audio.sample_rate_hz, target_rate_hz);
        audio.sample_rate_hz = target_rate_hz;
    }
    return audio;
}

void write_wav(const std::filesystem::path& path, std::span<const float> samples,
               int sample_rate_hz, WavEncoding encoding, int channels) {
    if (channels < 1 || samples.size() % static_cast<std::size_t>(channels) != 0) {
        throw ValueError("write_wav: " + std::to_string(samples.size()) +
                         " samples do not split into " + std::to_string(channels) + " channels");
    }
    SF_INFO info{};
    info.samplerate = sample_rate_hz;
    info.channels = channels;
    const int subtype = encoding == WavEncoding::pcm16   ? SF_FORMAT_PCM_16
                        : encoding == WavEncoding::pcm24 ? SF_FORMAT_PCM_24
                                                         : SF_FORMAT_FLOAT;
    info.format = SF_FORMAT_WAV | subtype;
    SndfileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        throw FormatError("cannot write audio file " + path.string() + ": " + sf_strerror(nullptr));
    }
    if (encoding != WavEncoding::float32)
        sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto n = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    if (n > 0 && sf_writef_float(file.get(), samples.data(), n) != n) {
        throw FormatError("error while writing audio file " + path.string() + ": " +
                          sf_strerror(file.get()));
    }
}

}  // namespace platform
