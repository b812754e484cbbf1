/*
 * Turns mono audio into an onset-strength envelope and onset times. OnsetStrength precomputes a
 * periodic Hann window and a sparse triangular mel filterbank. OnsetStrengthStream takes the
 * signal in blocks, front to back or back to front, and gathers centred windowed frames eight at a
 * time; Impl::log_mel_batch turns each batch into mel rows in dB. After exactly n samples, finish
 * floors the rows below the loudest value and averages the positive band rises lag frames apart.
 * peak_pick, onset_backtrack and onset_frames pick frames from the envelope, and onset_times_s
 * converts them to seconds.
 */
#include "platform/onset.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/errors.h"
#include "platform/real_fft.h"

namespace platform::dsp {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelLinearHz = 200.0 / 3.0;
constexpr double kMelBreakHz = 1000.0;
constexpr double kMelBreak = kMelBreakHz / kMelLinearHz;  // 15

// Above the break, one mel step multiplies frequency by exp(log_step), so 27 mels span a factor of
// 6.4: hz_to_mel(1000) is 15 and hz_to_mel(6400) is 42, while 500 Hz is 7.5.
double log_step() {
    return std::log(6.4) / 27.0;
}

double hz_to_mel(double f_hz) {
    if (f_hz < kMelBreakHz) return f_hz / kMelLinearHz;
    return kMelBreak + std::log(f_hz / kMelBreakHz) / log_step();
}

double mel_to_hz(double mel) {
    if (mel < kMelBreak) return kMelLinearHz * mel;
    return kMelBreakHz * std::exp(log_step() * (mel - kMelBreak));
}

// Float floor division a // b as the detector's defaults compute it, for a >= 0, b > 0: the
// quotient of (a - fmod(a, b)) / b, floored, and rounded up when the floor lost more than 0.5.
double floor_div(double a, double b) {
    // At 22050 Hz, 0.03 * rate = 661.5 with b = 512: fmod is 149.5 and div = 512 / 512 = 1, so the
    // result is 1.
    const double div = (a - std::fmod(a, b)) / b;
    double result = std::floor(div);
    if (div - result > 0.5) result += 1.0;
    return result;
}

// Eight lanes of single precision: each step below works on a whole batch of frames.
using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
using Uint8 = std::uint32_t __attribute__((vector_size(32)));

// Vectors are passed by reference: baseline x86-64 has no register convention for them.
inline void load8(Float8& v, const float* p) {
    // memcpy accepts a source without 32-byte alignment, such as a position inside the power
    // buffer.
    std::memcpy(&v, p, sizeof v);
}

// 10 * log10(x) for positive normal x, to about 1e-5 dB: x = 2^k * z with z in [sqrt(1/2),
// sqrt(2)), ln z = 2 atanh(u) with u = (z - 1) / (z + 1), |u| < 0.172, by its series to u^9.
inline void power_to_db(const Float8& x, Float8& db) {
    // Split x = 2^k * z with z in [sqrt(1/2), sqrt(2)) by integer arithmetic on the bits.
    constexpr std::uint32_t kSqrtHalfBits = 0x3f3504f3u;
    // (Casts between vector types of one size reinterpret the bits.)
    const auto bits = (Uint8)x;
    // Subtracting the bits of sqrt(1/2) makes the exponent field of shifted equal k, and the
    // arithmetic shift keeps k negative for x below sqrt(1/2). x = 1 gives k = 0 and z = 1, so 0
    // dB. x = 2 gives k = 1 and z = 1, so ln is 0.693, about 3.01 dB.
    const Uint8 shifted = bits - kSqrtHalfBits;
    const Int8 k = (Int8)shifted >> 23;
    // Taking k out of the exponent field leaves z with the same mantissa.
    const auto z = (Float8)(bits - (shifted & 0xff800000u));
    const Float8 u = (z - 1.0f) / (z + 1.0f);
    const Float8 u2 = u * u;
    const Float8 series =
        1.0f + u2 * (1.0f / 3.0f + u2 * (1.0f / 5.0f + u2 * (1.0f / 7.0f + u2 * (1.0f / 9.0f))));
    const Float8 ln = __builtin_convertvector(k, Float8) * 0.693147180559945f + 2.0f * u * series;
    db = ln * 4.34294481903252f;  // 10 / ln 10
}

}  // namespace

// Depends only on rate, n_fft and n_mels, and streams read it through a const reference.
struct OnsetStrength::Impl {
    explicit Impl(std::size_t n_fft) : fft(n_fft) {}

    RealFftPower fft;
    std::vector<float> window;
    // Sparse mel bands: band i covers bins [first_bin[i], first_bin[i] + weights of band i).
    std::vector<std::size_t> first_bin;
    std::vector<std::size_t> weight_offset;  // n_mels + 1 offsets into weights
    std::vector<float> weights;

    // Log-mel rows (dB) of a batch of windowed frames, interleaved as RealFftPower takes them;
    // row f goes to rows[f] for the first `count` frames. `power` is scratch.
    void log_mel_batch(const float* frames, std::vector<float>& power, std::size_t count,
                       float* const* rows) const;
};

OnsetStrength::OnsetStrength(double sample_rate_hz, const OnsetStrengthParams& params)
    : sample_rate_hz_(sample_rate_hz), params_(params) {
    if (!(sample_rate_hz > 0.0)) throw ValueError("onset strength: sample rate must be positive");
    // n & (n - 1) is zero only for powers of two: 1024 passes, 1000 fails.
    if (params.n_fft < 4 || (params.n_fft & (params.n_fft - 1)) != 0 || params.hop_length < 1 ||
        params.n_mels < 1 || params.lag < 1) {
        throw ValueError(
            "onset strength: need a power-of-two n_fft >= 4, hop >= 1, n_mels >= 1, "
            "lag >= 1");
    }
    const auto n_fft = static_cast<std::size_t>(params.n_fft);
    impl_ = std::make_unique<Impl>(n_fft);

    impl_->window.resize(n_fft);
    for (std::size_t n = 0; n < n_fft; ++n) {
        // Periodic Hann window: dividing by n_fft rather than n_fft - 1 makes window[0] zero but
        // not the last point.
        impl_->window[n] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * double(n) / double(n_fft)));
    }

    // Band edges equally spaced in mel from 0 Hz to rate / 2.
    const auto n_mels = static_cast<std::size_t>(params.n_mels);
    const std::size_t n_bins = n_fft / 2 + 1;
    const double max_mel = hz_to_mel(sample_rate_hz / 2.0);
    std::vector<double> edges_hz(n_mels + 2);
    const double mel_step = max_mel / double(n_mels + 1);
    for (std::size_t i = 0; i < edges_hz.size(); ++i) {
        // Edges lie at mel 0, step, 2 * step and so on; the last is set to max_mel directly so
        // rounding in i * mel_step cannot move it. n_mels = 1 gives edges at mel 0, max / 2 and
        // max.
        edges_hz[i] = mel_to_hz(i + 1 == edges_hz.size() ? max_mel : double(i) * mel_step);
    }
    impl_->weight_offset.push_back(0);
    for (std::size_t i = 0; i < n_mels; ++i) {
        const double lo = edges_hz[i], mid = edges_hz[i + 1], hi = edges_hz[i + 2];
        // Scales a triangle of height 1 and base hi - lo to unit area.
        const double area_norm = 2.0 / (hi - lo);
        std::size_t first = n_bins;
        std::vector<float> band;
        for (std::size_t k = 0; k < n_bins; ++k) {
            const double f = double(k) * sample_rate_hz / double(n_fft);
            const double rising = (f - lo) / (mid - lo);
            const double falling = (hi - f) / (hi - mid);
            const auto tri = static_cast<float>(std::max(0.0, std::min(rising, falling)));
            const auto w = static_cast<float>(double(tri) * area_norm);
            if (w == 0.0f) {
                // The triangle is contiguous, so the first zero after a nonzero weight ends the
                // band; bins exactly at lo or hi weigh 0 and are skipped.
                if (first != n_bins) break;  // past the end of the triangle
                continue;
            }
            if (first == n_bins) first = k;
            band.push_back(w);
        }
        // A band with no bin inside it gets first_bin 0 and no weights, so log_mel_batch sums
        // nothing and it reads at the 1e-10 floor.
        impl_->first_bin.push_back(first == n_bins ? 0 : first);
        impl_->weights.insert(impl_->weights.end(), band.begin(), band.end());
        impl_->weight_offset.push_back(impl_->weights.size());
    }
}

OnsetStrength::~OnsetStrength() = default;

void OnsetStrength::Impl::log_mel_batch(const float* frames, std::vector<float>& power,
                                        std::size_t count, float* const* rows) const {
    constexpr std::size_t B = RealFftPower::BATCH;
    power.resize(fft.bins() * B);
    // power holds bin k of frame f at k * B + f, so p stepping by B walks one bin while each
    // Float8 covers all eight frames.
    fft.power(frames, power.data());
    static_assert(B == 8, "one Float8 per batch");
    const std::size_t n_mels = first_bin.size();
    const Float8 tiny = Float8{} + 1e-10f;
    for (std::size_t m = 0; m < n_mels; ++m) {
        Float8 acc{};
        const float* p = power.data() + first_bin[m] * B;
        Float8 bin;
        for (std::size_t k = weight_offset[m]; k < weight_offset[m + 1]; ++k, p += B) {
            load8(bin, p);
            acc += weights[k] * bin;
        }
        // Raising sums to 1e-10 keeps power_to_db within positive normal inputs and puts a floor
        // of -100 dB under every row.
        acc = acc > tiny ? acc : tiny;
        Float8 db;
        power_to_db(acc, db);
        // Only the first count lanes are real frames; the padding lanes are dropped.
        for (std::size_t f = 0; f < count; ++f)
            rows[f][m] = db[f];
    }
}

// One pass over n samples. push keeps only the samples waiting frames still need and queues ready
// frames into batches of eight. flush writes each frame's row to log_mel at its frame index, so
// log_mel ends in frame order for either Order.
struct OnsetStrengthStream::State {
    static constexpr std::size_t B = RealFftPower::BATCH;

    const OnsetStrength& strength;
    const OnsetStrength::Impl& impl;
    Order order;
    std::size_t n;
    std::size_t n_fft, hop, half, n_mels, n_frames;

    // The samples [lo, lo + buffer.size()) still needed for frames not yet taken.
    std::vector<float> buffer;
    std::size_t lo = 0;
    std::size_t pushed = 0;
    // Frames are taken in order of `order`: the next one, and how many remain.
    std::size_t next_frame = 0;
    std::size_t frames_left = 0;

    // The batch being filled.
    std::vector<float> batch;
    std::vector<float> power;
    std::size_t batch_frames[B] = {};
    std::size_t batch_count = 0;

    std::vector<float> log_mel;  // n_frames x n_mels
    float loudest_db = -std::numeric_limits<float>::infinity();

    State(const OnsetStrength& s, std::size_t n_samples, Order o)
        : strength(s), impl(*s.impl_), order(o), n(n_samples) {
        const OnsetStrengthParams& p = s.params();
        n_fft = static_cast<std::size_t>(p.n_fft);
        hop = static_cast<std::size_t>(p.hop_length);
        half = n_fft / 2;
        n_mels = static_cast<std::size_t>(p.n_mels);
        // Frames are centred at t * hop, one per hop starting at t = 0, so n = 1000 with hop 512
        // gives frames 0 and 1. When n is 0, frames_left is 0 and next_frame is never read.
        n_frames = n == 0 ? 0 : 1 + n / hop;
        frames_left = n_frames;
        next_frame = order == Order::front_to_back ? 0 : n_frames - 1;
        // Back to front, the buffer starts empty at the signal's end and grows downward.
        lo = order == Order::front_to_back ? 0 : n;
        batch.assign(n_fft * B, 0.0f);
        log_mel.resize(n_frames * n_mels);
    }

    // Frame t covers samples [t * hop - half, t * hop + half), zeros outside the signal.
    std::size_t frame_lo(std::size_t t) const { return t * hop >= half ? t * hop - half : 0; }
    std::size_t frame_hi(std::size_t t) const { return std::min(n, t * hop + half); }

    bool ready(std::size_t t) const {
        // A frame can be gathered once all of its samples inside [0, n) are in the buffer.
        return frame_lo(t) >= lo && frame_hi(t) <= lo + buffer.size();
    }

    // Frames wait in the batch until it is full; their samples stay in the buffer until then.
    void take(std::size_t t) {
        batch_frames[batch_count++] = t;
        if (batch_count == B) flush();
    }

    // The whole window lies inside [0, n), so no zero padding is needed.
    bool interior(std::size_t t) const { return t * hop >= half && t * hop + half <= n; }

    // Windowed frame t into lane `lane` of the batch, zeros outside the signal.
    void gather_edge(std::size_t t, std::size_t lane) {
        const float* window = impl.window.data();
        const std::size_t first = frame_lo(t);
        const std::size_t end = frame_hi(t);
        // For t = 0 with half = 1024, first is 0 and offset is 1024, so the first 1024 slots stay
        // zero. Lanes are interleaved with stride B.
        const std::size_t offset = first + half - t * hop;  // first frame slot with a sample
        float* out = batch.data() + lane;
        for (std::size_t k = 0; k < n_fft; ++k)
            out[k * B] = 0.0f;
        const float* src = buffer.data() + (first - lo);
        for (std::size_t i = 0, k = offset; i < end - first; ++i, ++k)
            out[k * B] = window[k] * src[i];
    }

    // All lanes at once when every frame lies inside the signal: each stored vector holds
    // sample k of the eight frames.
    void gather_interior() {
        const float* window = impl.window.data();
        const float* src[B];
        for (std::size_t f = 0; f < B; ++f)
            src[f] = buffer.data() + (batch_frames[f] * hop - half - lo);
        float* out = batch.data();
        for (std::size_t k = 0; k < n_fft; ++k, out += B) {
            const float w = window[k];
            for (std::size_t f = 0; f < B; ++f)
                out[f] = w * src[f][k];
        }
    }

    void flush() {
        if (batch_count == 0) return;
        // The fast path needs a full batch of interior frames. A partial final batch, or any frame
        // touching an edge, goes lane by lane through gather_edge, and unused lanes are zeroed.
        const bool all_interior =
            batch_count == B && std::all_of(batch_frames, batch_frames + B,
                                            [this](std::size_t t) { return interior(t); });
        if (all_interior) {
            gather_interior();
        } else {
            for (std::size_t lane = 0; lane < batch_count; ++lane)
                gather_edge(batch_frames[lane], lane);
            for (std::size_t lane = batch_count; lane < B; ++lane) {
                for (std::size_t k = 0; k < n_fft; ++k)
                    batch[k * B + lane] = 0.0f;
            }
        }
        float* rows[B];
        for (std::size_t f = 0; f < batch_count; ++f)
            rows[f] = log_mel.data() + batch_frames[f] * n_mels;
        impl.log_mel_batch(batch.data(), power, batch_count, rows);
        // loudest_db counts only real frames and sets the floor in envelope, so every batch must
        // be flushed before envelope runs, as finish does.
        for (std::size_t f = 0; f < batch_count; ++f) {
            for (std::size_t m = 0; m < n_mels; ++m)
                loudest_db = std::max(loudest_db, rows[f][m]);
        }
        batch_count = 0;
    }

    void push(std::span<const float> block) {
        // Throws before anything is buffered, as soon as the total would pass n.
        if (block.size() > n - pushed) {
            throw ValueError("onset strength: " + std::to_string(pushed + block.size()) +
                             " samples pushed for a signal of " + std::to_string(n));
        }
        pushed += block.size();
        if (order == Order::front_to_back) {
            buffer.insert(buffer.end(), block.begin(), block.end());
            // Frames are taken strictly in order, so one frame still missing samples holds back
            // every later one.
            while (frames_left > 0 && ready(next_frame)) {
                take(next_frame++);
                --frames_left;
            }
            // Samples before the first waiting frame, or the next one, are not needed any more.
            const std::size_t keep_from = batch_count > 0   ? frame_lo(batch_frames[0])
                                          : frames_left > 0 ? frame_lo(next_frame)
                                                            : n;
            // Frames ascend here, so batch_frames[0] has the lowest frame_lo of those waiting.
            // With nothing waiting, keep_from is n and everything is dropped; min keeps the drop
            // within the buffer.
            const std::size_t drop = std::min(buffer.size(), keep_from - lo);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(drop));
            lo += drop;
        } else {
            // Blocks arrive from the end of the signal backwards, so each is prepended and lo
            // moves down by its size.
            buffer.insert(buffer.begin(), block.begin(), block.end());
            lo -= block.size();
            while (frames_left > 0 && ready(next_frame)) {
                take(next_frame--);
                --frames_left;
            }
            const std::size_t keep_to = batch_count > 0   ? frame_hi(batch_frames[0])
                                        : frames_left > 0 ? frame_hi(next_frame)
                                                          : lo;
            // Mirror of the front case: batch_frames[0] is the highest waiting frame, and
            // everything past its frame_hi is cut.
            buffer.resize(std::max(keep_to, lo) - lo);
        }
    }

    std::vector<float> finish() {
        // Exactly n samples must arrive before finish.
        if (pushed != n) {
            throw ValueError("onset strength: " + std::to_string(pushed) + " of " +
                             std::to_string(n) + " samples pushed");
        }
        flush();
        return envelope();
    }

    // Mean positive rise of the floored log-mel rows, lag frames apart; the first lag + n_fft /
    // (2 hop) values are zero so that value k belongs to time k * hop.
    std::vector<float> envelope() const {
        const OnsetStrengthParams& p = strength.params();
        const float floor_db = loudest_db - static_cast<float>(p.top_db);
        const auto lag = static_cast<std::size_t>(p.lag);
        // With lag 1, n_fft 2048 and hop 512, pad is 3: env[3] is the rise from frame 0 to frame
        // 1, and env[0] to env[2] stay 0. A signal with at most pad frames gives all zeros.
        const std::size_t pad = lag + n_fft / (2 * hop);
        std::vector<float> env(n_frames, 0.0f);
        for (std::size_t k = pad; k < n_frames; ++k) {
            const std::size_t j = k - pad;  // difference of frames j + lag and j
            if (j + lag >= n_frames) break;
            const float* now = log_mel.data() + (j + lag) * n_mels;
            const float* before = log_mel.data() + j * n_mels;
            double sum = 0.0;
            for (std::size_t m = 0; m < n_mels; ++m) {
                // Both rows are first raised to loudest_db - top_db, so changes among bands below
                // that floor count as no rise.
                const float rise = std::max(now[m], floor_db) - std::max(before[m], floor_db);
                if (rise > 0.0f) sum += rise;
            }
            env[k] = static_cast<float>(sum / double(n_mels));
        }
        return env;
    }
};

OnsetStrengthStream::OnsetStrengthStream(const OnsetStrength& strength, std::size_t n_samples,
                                         Order order)
    : state_(std::make_unique<State>(strength, n_samples, order)) {}

OnsetStrengthStream::~OnsetStrengthStream() = default;

void OnsetStrengthStream::push(std::span<const float> block) {
    state_->push(block);
}

std::vector<float> OnsetStrengthStream::finish() {
    return state_->finish();
}

std::vector<float> OnsetStrength::compute(std::span<const float> y) const {
    // An empty signal returns an empty envelope without building a stream; otherwise the signal is
    // pushed in blocks of 65536 samples.
    if (y.empty()) return {};
    OnsetStrengthStream stream(*this, y.size(), OnsetStrengthStream::Order::front_to_back);
    constexpr std::size_t kBlock = 1 << 16;
    for (std::size_t start = 0; start < y.size(); start += kBlock)
        stream.push(y.subspan(start, std::min(kBlock, y.size() - start)));
    return stream.finish();
}

PeakPickParams default_peak_pick_params(double sample_rate_hz, int hop_length) {
    // Converts seconds to frames: 30 ms for the max window and the wait, 100 ms for the averaging
    // windows. At 22050 Hz and hop 512 this gives pre_max 1, post_max 1, pre_avg 4, post_avg 5 and
    // wait 1. The +1 on the post values is needed because peak_pick's windows exclude their upper
    // end.
    const double hop = hop_length;
    PeakPickParams p;
    p.pre_max = static_cast<int>(floor_div(0.03 * sample_rate_hz, hop));
    p.post_max = static_cast<int>(floor_div(0.0 * sample_rate_hz, hop)) + 1;
    p.pre_avg = static_cast<int>(floor_div(0.10 * sample_rate_hz, hop));
    p.post_avg = static_cast<int>(floor_div(0.10 * sample_rate_hz, hop)) + 1;
    p.wait = static_cast<int>(floor_div(0.03 * sample_rate_hz, hop));
    p.delta = 0.07f;
    return p;
}

std::vector<std::size_t> peak_pick(std::span<const float> x, const PeakPickParams& params) {
    // Frame n is a peak when it equals the maximum over [n - pre_max, n + post_max) and is at
    // least delta above the mean over [n - pre_avg, n + post_avg), both windows clipped to the
    // signal. The next wait frames after a peak are skipped. With the 22050 Hz defaults, the max
    // window is frames n - 1 and n, and the mean covers n - 4 to n + 4.
    if (params.pre_max < 0 || params.post_max < 1 || params.pre_avg < 0 || params.post_avg < 1 ||
        params.wait < 0) {
        throw ValueError("peak_pick: need pre_max, pre_avg, wait >= 0 and post_max, post_avg >= 1");
    }
    std::vector<std::size_t> peaks;
    const std::size_t len = x.size();
    if (len == 0) return peaks;
    const auto pre_max = static_cast<std::size_t>(params.pre_max);
    const auto post_max = static_cast<std::size_t>(params.post_max);
    const auto pre_avg = static_cast<std::size_t>(params.pre_avg);
    const auto post_avg = static_cast<std::size_t>(params.post_avg);
    const auto wait = static_cast<std::size_t>(params.wait);

    auto window_mean = [&](std::size_t lo, std::size_t hi) {
        double sum = 0.0;
        for (std::size_t i = lo; i < hi; ++i)
            sum += x[i];
        return static_cast<float>(sum / double(hi - lo));
    };
    auto window_max = [&](std::size_t lo, std::size_t hi) {
        return *std::max_element(x.begin() + static_cast<long>(lo),
                                 x.begin() + static_cast<long>(hi));
    };

    // Frame 0 looks only forward.
    std::size_t n = 1;
    // Frame 0 takes the same tests with windows clipped at 0; if it is a peak, the search resumes
    // at wait + 1, as after any other peak.
    if (x[0] >= window_max(0, std::min(post_max, len)) &&
        x[0] >= window_mean(0, std::min(post_avg, len)) + params.delta) {
        peaks.push_back(0);
        n = wait + 1;
    }
    while (n < len) {
        const std::size_t lo_max = n >= pre_max ? n - pre_max : 0;
        // Ties pass: x[n] only has to equal the window maximum, not exceed its neighbours.
        if (x[n] != window_max(lo_max, std::min(len, n + post_max))) {
            ++n;
            continue;
        }
        const std::size_t lo_avg = n >= pre_avg ? n - pre_avg : 0;
        if (!(x[n] >= window_mean(lo_avg, std::min(len, n + post_avg)) + params.delta)) {
            ++n;
            continue;
        }
        peaks.push_back(n);
        n += wait + 1;
    }
    return peaks;
}

std::vector<std::size_t> onset_backtrack(std::span<const std::size_t> events,
                                         std::span<const float> energy) {
    // Moves each event back to the nearest local minimum of energy at or before it. A minimum is
    // no higher than the frame before it and lower than the frame after it. Frame 0 always counts,
    // so every event finds one. With minima {0, 5, 9}, event 7 goes to 5 and event 9 stays at 9.
    std::vector<std::size_t> minima{0};
    for (std::size_t i = 1; i + 1 < energy.size(); ++i) {
        if (energy[i] <= energy[i - 1] && energy[i] < energy[i + 1]) minima.push_back(i);
    }
    std::vector<std::size_t> out;
    out.reserve(events.size());
    for (std::size_t e : events) {
        const auto it = std::upper_bound(minima.begin(), minima.end(), e);
        out.push_back(*(it - 1));  // minima[0] == 0 <= e
    }
    return out;
}

std::vector<std::size_t> onset_frames(std::span<const float> envelope, const PeakPickParams& params,
                                      bool backtrack) {
    if (envelope.empty()) return {};
    // Rescaling to [0, 1] makes delta relative to the envelope's range. Adding float min keeps the
    // division finite for a constant envelope; that envelope becomes all zeros and is rejected, as
    // is one with any non-finite value. Backtracking also runs on the rescaled values.
    const auto [lo_it, hi_it] = std::minmax_element(envelope.begin(), envelope.end());
    std::vector<float> norm(envelope.begin(), envelope.end());
    const float lo = *lo_it;
    for (float& v : norm)
        v -= lo;
    const float scale = (*hi_it - lo) + std::numeric_limits<float>::min();
    for (float& v : norm)
        v /= scale;
    const bool usable =
        std::all_of(norm.begin(), norm.end(), [](float v) { return std::isfinite(v); }) &&
        std::any_of(norm.begin(), norm.end(), [](float v) { return v != 0.0f; });
    if (!usable) return {};
    std::vector<std::size_t> frames = peak_pick(norm, params);
    if (backtrack) frames = onset_backtrack(frames, norm);
    return frames;
}

std::vector<double> onset_times_s(std::span<const float> envelope, double sample_rate_hz,
                                  int hop_length) {
    const std::vector<std::size_t> frames =
        onset_frames(envelope, default_peak_pick_params(sample_rate_hz, hop_length));
    std::vector<double> times;
    times.reserve(frames.size());
    // Value f belongs to time f * hop samples: frame 43 at hop 512 and 22050 Hz is 22016 / 22050,
    // about 0.998 s.
    for (std::size_t f : frames)
        times.push_back(double(f) * hop_length / sample_rate_hz);
    return times;
}

std::vector<double> detect_onsets_s(const OnsetStrength& strength, std::span<const float> y) {
    return onset_times_s(strength.compute(y), strength.sample_rate_hz(),
                         strength.params().hop_length);
}

std::vector<double> detect_onsets_s(const OnsetStrength& strength, std::span<const double> y) {
    // Samples are narrowed to float and then go through the same pipeline.
    const std::vector<float> single(y.begin(), y.end());
    return detect_onsets_s(strength, single);
}

std::vector<double> detect_onsets_s(std::span<const float> y, double sample_rate_hz,
                                    int hop_length) {
    // Only the hop differs from the default OnsetStrengthParams.
    OnsetStrengthParams params;
    params.hop_length = hop_length;
    const OnsetStrength strength(sample_rate_hz, params);
    return detect_onsets_s(strength, y);
}

}  // namespace platform::dsp
