/*
 * Reads audio files as one mono float signal, resamples it with libsoxr and writes WAV files with
 * libsndfile. open_for_reading opens a file with float normalisation on. read_mono pulls at most
 * 4096 frames per call and averages the channels. Both read_audio_mono (whole file) and
 * MonoAudioReader::read (one range) build on these two. MonoAudioReader keeps the next frame
 * position in its Impl, so reads that continue in order need no seek, and it seeks only for
 * formats exact_seek_format accepts. load_audio_mono chains read_audio_mono and resample.
 */
#include "platform/audio_io.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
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

namespace {

SndfileHandle open_for_reading(const std::filesystem::path& path, SF_INFO& info) {
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw FormatError("cannot read audio file " + path.string() + ": " + sf_strerror(nullptr));
    }
    // Integer PCM is scaled by 1 / 2^(bits - 1), so full scale is exactly -1.
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return file;
}

// Mean of the channels of `frames` interleaved frames, appended to `out`.
void mix_down(const float* interleaved, std::size_t frames, std::size_t channels, float* out) {
    // Mono input is copied as it is, skipping the averaging loop.
    if (channels == 1) {
        std::copy_n(interleaved, frames, out);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + i * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += frame[c];
        // Averaging keeps full-scale input in range; stereo samples 1.0 and -0.5 give 0.25.
        out[i] = sum / static_cast<float>(channels);
    }
}

constexpr std::size_t kReadFrames = 4096;

// Reads up to `count` mono frames into `out`; returns how many were read.
std::size_t read_mono(SNDFILE* file, std::size_t channels, std::vector<float>& scratch, float* out,
                      std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // Each read is capped at kReadFrames, so scratch never grows past kReadFrames * channels
        // samples, whatever count is asked for.
        const std::size_t want = std::min(kReadFrames, count - done);
        scratch.resize(want * channels);
        const sf_count_t got = sf_readf_float(file, scratch.data(), static_cast<sf_count_t>(want));
        // Zero means end of file and a negative count means an error. Either one stops the loop,
        // so callers compare the returned count with count and check sf_error themselves.
        if (got <= 0) break;
        mix_down(scratch.data(), static_cast<std::size_t>(got), channels, out + done);
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Formats whose samples read the same from any seek point: uncompressed PCM and float in any
// container, and FLAC (lossless) with its PCM subtypes.
bool exact_seek_format(int format) {
    // Only the subtype bits are tested, so FLAC holding PCM_16 passes just as WAV does; any other
    // subtype returns false.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return true;
        default:
            return false;
    }
}

}  // namespace

MonoAudio read_audio_mono(const std::filesystem::path& path) {
    SF_INFO info{};
    const SndfileHandle file = open_for_reading(path, info);
    MonoAudio out;
    out.sample_rate_hz = info.samplerate;
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> scratch;
    std::vector<float> block(kReadFrames);
    // Reserves one mono sample per frame libsndfile reports, clamped at 0 so a negative count
    // cannot wrap into a huge size.
    out.samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)));
    while (true) {
        const std::size_t got = read_mono(file.get(), channels, scratch, block.data(), kReadFrames);
        // A block comes back empty only at end of file or on a failed read; the sf_error check
        // below tells the two apart.
        if (got == 0) break;
        out.samples.insert(out.samples.end(), block.begin(),
                           block.begin() + static_cast<long>(got));
    }
    // A failed read ends the loop just like end of file, so the handle's error state decides
    // whether the samples are complete.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw FormatError("error while reading audio file " + path.string() + ": " +
                          sf_strerror(file.get()));
    }
    return out;
}

struct MonoAudioReader::Impl {
    SndfileHandle file;
    std::size_t channels = 1;
    std::size_t position = 0;  // the next frame sf_readf would return
    std::vector<float> scratch;
};

MonoAudioReader::MonoAudioReader(const std::filesystem::path& path)
    : impl_(std::make_unique<Impl>()), path_(path) {
    SF_INFO info{};
    impl_->file = open_for_reading(path, info);
    impl_->channels = static_cast<std::size_t>(info.channels);
    sample_rate_hz_ = info.samplerate;
    // A negative frame count becomes 0, so read() then accepts only an empty range at start 0.
    size_ = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0));
    // Random access needs both a seekable handle and a subtype whose samples decode the same after
    // a seek.
    random_access_ = info.seekable != 0 && exact_seek_format(info.format);
}

MonoAudioReader::~MonoAudioReader() = default;

void MonoAudioReader::read(std::size_t start, std::span<float> out) {
    // Written as out.size() > size_ - start so start + out.size() cannot overflow; the first test
    // keeps size_ - start from wrapping.
    if (start > size_ || out.size() > size_ - start) {
        throw ValueError("audio file " + path_.string() + ": samples " + std::to_string(start) +
                         " to " + std::to_string(start + out.size()) + " lie outside its " +
                         std::to_string(size_) + " samples");
    }
    // A read that continues from the previous one needs no seek, which is the only way a file
    // without random access can be read.
    if (start != impl_->position) {
        if (!random_access_) {
            throw ValueError("audio file " + path_.string() + " can only be read in order");
        }
        if (sf_seek(impl_->file.get(), static_cast<sf_count_t>(start), SEEK_SET) < 0) {
            throw FormatError("cannot seek in audio file " + path_.string() + ": " +
                              sf_strerror(impl_->file.get()));
        }
        impl_->position = start;
    }
    const std::size_t got =
        read_mono(impl_->file.get(), impl_->channels, impl_->scratch, out.data(), out.size());
    // position advances by what was actually read, even on a short read, so it keeps matching the
    // file handle.
    impl_->position += got;
    if (got != out.size()) {
        throw FormatError("error while reading audio file " + path_.string() + ": " +
                          (sf_error(impl_->file.get()) != SF_ERR_NO_ERROR
                               ? std::string(sf_strerror(impl_->file.get()))
                               : "it ends early"));
    }
}

std::vector<float> resample(std::span<const float> samples, int from_rate_hz, int to_rate_hz) {
    if (from_rate_hz <= 0 || to_rate_hz <= 0) {
        throw ValueError("resample: sample rates must be positive, got " +
                         std::to_string(from_rate_hz) + " and " + std::to_string(to_rate_hz));
    }
    if (from_rate_hz == to_rate_hz) return {samples.begin(), samples.end()};
    // 44100 samples from 44100 Hz to 22050 Hz give 22050; 3 samples from 3 Hz to 2 Hz give 2.
    const auto n_out = static_cast<std::size_t>(
        std::ceil(static_cast<double>(samples.size()) * to_rate_hz / from_rate_hz));
    // The buffer is 64 samples longer than n_out, so soxr_oneshot has room past the expected
    // length; the resize below trims it back to n_out.
    std::vector<float> out(n_out + 64, 0.0f);
    // Empty input returns before soxr is called.
    if (samples.empty()) return {};
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t done_in = 0;
    std::size_t done_out = 0;
    const soxr_error_t err =
        soxr_oneshot(from_rate_hz, to_rate_hz, 1, samples.data(), samples.size(), &done_in,
                     out.data(), out.size(), &done_out, &io, &quality, nullptr);
    // soxr_error_t is null on success and otherwise a message string.
    if (err) throw ValueError(std::string("resample: ") + err);
    out.resize(n_out, 0.0f);  // zero-pads when the resampler delivered fewer samples
    return out;
}

MonoAudio load_audio_mono(const std::filesystem::path& path, int target_rate_hz) {
    MonoAudio audio = read_audio_mono(path);
    // Equal rates leave the samples untouched, without the copy that resample would make.
    if (audio.sample_rate_hz != target_rate_hz) {
        audio.samples = resample(audio.samples, audio.sample_rate_hz, target_rate_hz);
        audio.sample_rate_hz = target_rate_hz;
    }
    return audio;
}

void write_wav(const std::filesystem::path& path, std::span<const float> samples,
               int sample_rate_hz, WavEncoding encoding, int channels) {
    // channels below 1 are rejected before the modulo, which would otherwise divide by zero. Ten
    // samples in 3 channels also fail.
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
        throw IoError("cannot write audio file " + path.string() + ": " + sf_strerror(nullptr));
    }
    // Float WAV keeps values outside [-1, 1]; only the integer encodings clip.
    if (encoding != WavEncoding::float32)
        sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto n = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    // With no frames the write is skipped, and closing the handle leaves a WAV with no samples.
    if (n > 0 && sf_writef_float(file.get(), samples.data(), n) != n) {
        throw IoError("error while writing audio file " + path.string() + ": " +
                      sf_strerror(file.get()));
    }
}

}  // namespace platform
