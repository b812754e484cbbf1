// Audio files through libsndfile: reading mixed down to one channel at the file's own rate,
// resampling through libsoxr (high quality), and a small WAV writer for tests and tools.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace platform {

struct MonoAudio {
    std::vector<float> samples;  // the mean of the channels, integer PCM scaled to [-1, 1)
    int sample_rate_hz = 0;
};

// Reads the whole file at its own rate. An empty file gives an empty signal with its rate.
// Throws platform::FormatError naming the file when it is missing or not readable as audio.
MonoAudio read_audio_mono(const std::filesystem::path& path);

// One audio file seen as a mono signal (the same samples as read_audio_mono) and read block by
// block at any position, so long files need not be held in memory.
class MonoAudioReader {
  public:
    // Throws platform::FormatError naming the file when it is missing or not readable as audio.
    explicit MonoAudioReader(const std::filesystem::path& path);
    ~MonoAudioReader();
    MonoAudioReader(const MonoAudioReader&) = delete;
    MonoAudioReader& operator=(const MonoAudioReader&) = delete;

    int sample_rate_hz() const { return sample_rate_hz_; }
    std::size_t size() const { return size_; }

    // Whether read() serves any position straight from the file, exactly as a whole read would:
    // uncompressed PCM or float, or losslessly compressed (FLAC). Otherwise reading is from the
    // start only, in order; use read_audio_mono for random access.
    bool random_access() const { return random_access_; }

    // Samples [start, start + out.size()); throws platform::FormatError when the file ends early
    // or a read fails, platform::ValueError when the range lies outside the signal.
    void read(std::size_t start, std::span<float> out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path path_;
    int sample_rate_hz_ = 0;
    std::size_t size_ = 0;
    bool random_access_ = false;
};

// High-quality resampling of a mono signal (float in and out, no gain change). The result has
// exactly ceil(n * to / from) samples, zero-padded or trimmed. Equal rates return a copy.
std::vector<float> resample(std::span<const float> samples, int from_rate_hz, int to_rate_hz);

// read_audio_mono, then resampled to target_rate_hz when the file's rate differs.
MonoAudio load_audio_mono(const std::filesystem::path& path, int target_rate_hz);

enum class WavEncoding { pcm16, pcm24, float32 };

// Writes a WAV file from interleaved samples (samples.size() a multiple of channels); PCM
// samples are clipped to [-1, 1]. Throws platform::FormatError naming the file.
void write_wav(const std::filesystem::path& path, std::span<const float> samples,
               int sample_rate_hz, WavEncoding encoding = WavEncoding::float32, int channels = 1);

}  // namespace platform
