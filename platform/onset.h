// Onset detection on a mono signal: the onset-strength envelope (positive spectral flux of a
// log-power mel spectrogram, averaged over the mel bands, one value per hop), peak picking on the
// normalised envelope, and backtracking of each peak to the preceding local minimum.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform::dsp {

struct OnsetStrengthParams {
    int n_fft = 2048;      // periodic Hann window of this length, frames centred on hop * t
    int hop_length = 256;  // samples between frames
    int n_mels = 128;      // Slaney-scale, area-normalised triangles from 0 Hz to rate / 2
    double top_db = 80.0;  // dB floor below the loudest mel cell of the whole signal
    int lag = 1;           // frames between the compared spectra
};

// Precomputed window, FFT plan and sparse mel bands for one sample rate. The log-mel
// spectrogram of the whole signal is kept until the end (the dB floor depends on its loudest
// cell), the signal itself only a block at a time.
class OnsetStrength {
  public:
    OnsetStrength(double sample_rate_hz, const OnsetStrengthParams& params = {});
    ~OnsetStrength();
    OnsetStrength(const OnsetStrength&) = delete;
    OnsetStrength& operator=(const OnsetStrength&) = delete;

    // 1 + n / hop values (none for an empty signal); value k belongs to time k * hop / rate.
    std::vector<float> compute(std::span<const float> y) const;

    const OnsetStrengthParams& params() const { return params_; }
    double sample_rate_hz() const { return sample_rate_hz_; }

    struct Impl;

  private:
    friend class OnsetStrengthStream;
    double sample_rate_hz_;
    OnsetStrengthParams params_;
    std::unique_ptr<Impl> impl_;
};

// The onset strength of a signal of known length that arrives block by block, front to back or
// back to front; the result is compute()'s for the whole signal.
class OnsetStrengthStream {
  public:
    enum class Order { front_to_back, back_to_front };

    OnsetStrengthStream(const OnsetStrength& strength, std::size_t n_samples, Order order);
    ~OnsetStrengthStream();
    OnsetStrengthStream(const OnsetStrengthStream&) = delete;
    OnsetStrengthStream& operator=(const OnsetStrengthStream&) = delete;

    // The next block: front to back, the samples right after the previous block (the first
    // block starts at 0); back to front, the samples right before it (the first ends at n).
    // Throws platform::ValueError when the blocks add up to more than n samples.
    void push(std::span<const float> block);

    // The envelope, once all n samples were pushed; throws platform::ValueError before.
    std::vector<float> finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

struct PeakPickParams {
    int pre_max = 1;  // frames before n in the local-maximum window [n - pre_max, n + post_max)
    int post_max = 1;
    int pre_avg = 1;  // frames before n in the mean window [n - pre_avg, n + post_avg)
    int post_avg = 1;
    float delta = 0.07f;  // threshold above the local mean
    int wait = 1;         // frames skipped after a peak
};

// The detector's defaults for a rate and hop: 30 ms max window before, 100 ms mean window on
// both sides, 30 ms wait, delta 0.07 (each frame count floor(seconds * rate / hop), +1 for the
// "post" windows).
PeakPickParams default_peak_pick_params(double sample_rate_hz, int hop_length);

// Frames n where x[n] is the maximum of its max window and at least its window mean + delta;
// after a peak the next `wait` frames are not considered.
std::vector<std::size_t> peak_pick(std::span<const float> x, const PeakPickParams& params);

// Moves each event to the largest local minimum of `energy` at or before it (frame 0 counts as a
// minimum; an interior i is one when energy[i] <= energy[i-1] and energy[i] < energy[i+1]).
std::vector<std::size_t> onset_backtrack(std::span<const std::size_t> events,
                                         std::span<const float> energy);

// Onset frames: normalise the envelope to [0, 1] (subtract the min, divide by max + tiny), pick
// peaks, backtrack on the normalised envelope. An all-zero or non-finite envelope gives none.
std::vector<std::size_t> onset_frames(std::span<const float> envelope, const PeakPickParams& params,
                                      bool backtrack = true);

// Onset times in seconds (frame * hop / rate), ascending, of an onset-strength envelope: its
// picked and backtracked frames with the detector's defaults for the rate and hop.
std::vector<double> onset_times_s(std::span<const float> envelope, double sample_rate_hz,
                                  int hop_length);

// The whole detector with backtracking: onset times in seconds (frame * hop / rate), ascending.
std::vector<double> detect_onsets_s(const OnsetStrength& strength, std::span<const float> y);
// Same, for a filtered signal in double precision (analysed in single precision).
std::vector<double> detect_onsets_s(const OnsetStrength& strength, std::span<const double> y);
std::vector<double> detect_onsets_s(std::span<const float> y, double sample_rate_hz,
                                    int hop_length = 256);

}  // namespace platform::dsp
