// Power spectra (or complex spectra) of real frames, a batch of frames at a time. The frames of a
// batch sit side by side in memory (sample n of frame f at n * BATCH + f), so every step works on
// all frames of the batch at once.
#pragma once

#include <cstddef>
#include <memory>

namespace platform::dsp {

class RealFftPower {
  public:
    static constexpr std::size_t BATCH = 8;

    // How the twiddle factors are kept: as scalars broadcast at each use, or broadcast into
    // vectors ahead. Both give the same bits; automatic picks the faster for this CPU (scalars
    // with AVX2). Tests force each.
    enum class Twiddles { automatic, scalar, broadcast };

    // Frames of n samples; n must be a power of two, at least 4. Throws platform::ValueError.
    explicit RealFftPower(std::size_t n, Twiddles twiddles = Twiddles::automatic);
    ~RealFftPower();
    RealFftPower(const RealFftPower&) = delete;
    RealFftPower& operator=(const RealFftPower&) = delete;

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }

    // in: BATCH interleaved frames of size() samples (sample n of frame f at in[n * BATCH + f]).
    // out: |X_k|^2 of each frame, bins() values, interleaved the same way (bin k of frame f at
    // out[k * BATCH + f]). X_k = sum_n x_n exp(-2 pi i k n / size()), without scaling. Any float
    // address will do for in and out; several threads may call it at once.
    void power(const float* in, float* out) const;

    // The complex spectrum X_k itself, real and imaginary parts interleaved like power()'s
    // output (bins() values each per frame; the imaginary parts of bins 0 and size()/2 are 0).
    void spectrum(const float* in, float* re, float* im) const;

  private:
    struct Impl;
    std::size_t n_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dsp
