#include "platform/real_fft.h"

#include <kissfft/kiss_fftr.h>

#include <vector>

#include "platform/errors.h"

namespace platform::dsp {

struct RealFftPower::Impl {
    kiss_fftr_cfg plan = nullptr;
    ~Impl() { kiss_fftr_free(plan); }
};

RealFftPower::RealFftPower(std::size_t n) : n_(n), impl_(std::make_unique<Impl>()) {
    if (n < 4 || (n & (n - 1)) != 0) {
        throw ValueError("real FFT: the frame length must be a power of two >= 4, got " +
                         std::to_string(n));
    }
    impl_->plan = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    if (impl_->plan == nullptr) throw ValueError("real FFT: cannot plan the transform");
}

RealFftPower::~RealFftPower() = default;

void RealFftPower::power(const float* in, float* out) const {
    std::vector<float> frame(n_);
    std::vector<kiss_fft_cpx> spectrum(bins());
    for (std::size_t f = 0; f < BATCH; ++f) {
        for (std::size_t n = 0; n < n_; ++n)
            frame[n] = in[n * BATCH + f];
        kiss_fftr(impl_->plan, frame.data(), spectrum.data());
        for (std::size_t k = 0; k < bins(); ++k)
            out[k * BATCH + f] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    }
}

}  // namespace platform::dsp
