#include "platform/real_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/simd_clones.h"

// The transform: a real frame of n samples is packed into n/2 complex points z_m = x_2m + i x_2m+1,
// those go through an iterative decimation-in-time complex FFT of size n/2 (bit-reversed load,
// radix-4 passes, one radix-2 pass first when log2(n/2) is odd), and the split step turns Z into
// the spectrum of the real frame:
//   X_k = (Z_k + conj Z_{n/2-k}) / 2 - i W^k (Z_k - conj Z_{n/2-k}) / 2,  W = exp(-2 pi i / n).
// Every arithmetic step works on a vector of the BATCH frames, one frame per lane, so the lanes
// never mix and no shuffles are needed: sample n of the batch is one vector in memory.
//
// The kernel is compiled twice (AVX2 and the x86-64 baseline, chosen once at load time) where
// the compiler supports function multiversioning. Neither clone may contract a * b + c into a
// fused multiply-add (FMA is not enabled), so both give the same bits.

namespace platform::dsp {

namespace {

static_assert(RealFftPower::BATCH == 8, "one frame per lane of an 8-float vector");

// Aligned explicitly: without AVX enabled, GCC gives 32-byte vector types 16-byte alignment,
// while the AVX2 clone's aligned loads and stores need 32.
typedef float Vec __attribute__((vector_size(32), aligned(32)));
// The same vector at any float-aligned address of float data (the caller's frames and spectra),
// read and written with single unaligned loads and stores. (A typedef: clang ignores the lower
// alignment on a using-alias.)
typedef float UnalignedVec __attribute__((vector_size(32), may_alias, aligned(4)));

struct Complex {
    Vec re;
    Vec im;
};
static_assert(sizeof(Complex) == 16 * sizeof(float) && alignof(Complex) == 32);

// Twiddles are kept as scalars where the AVX2 clone runs: it broadcasts a scalar into all lanes
// straight from memory. Elsewhere they are kept broadcast already, as vectors: without AVX the
// compiler builds an 8-lane broadcast through stores to the stack (12 us a 2048-point frame
// against 2 us with broadcast tables). The values, and so the results, are the same either way.
bool broadcasts_from_memory() {
#ifdef __AVX2__
    return true;
#elif defined(QUENFOLD_HAS_AVX2_CLONE)
    __builtin_cpu_init();  // for plans made by static initialisers
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

#define QUENFOLD_FFT_INLINE [[gnu::always_inline]] inline

struct ScalarTwiddle {
    float re;
    float im;
};

// Twiddle factors, computed in double from an exact quarter-turn reduction (so the quarter turns
// are exact) and rounded to float; T is ScalarTwiddle or Complex (broadcast).
template <class T>
struct TwiddleTables {
    // Radix-4 passes in order, for each j of a pass with quarter-block h: W^j, W^2j, W^3j of
    // W = exp(-2 pi i / 4h).
    std::vector<T> pass;
    // Split step, k = 1 .. m/2: cos and sin of 2 pi k / n as (re, im).
    std::vector<T> split;
};

struct Plan {
    std::size_t m = 0;  // complex points, n / 2
    bool first_radix4 = false;
    // Bit-reversed positions of the first pass's blocks (of 4 points, or of 2).
    std::vector<std::size_t> first_rev;
    bool scalar_twiddles = false;
    TwiddleTables<ScalarTwiddle> scalar;  // filled when scalar_twiddles
    TwiddleTables<Complex> broadcast;     // filled otherwise
};

struct Turn {
    double c;
    double s;
};

// cos and sin of 2 pi k / n, for n a multiple of 4.
Turn turn(std::size_t k, std::size_t n) {
    k %= n;
    const std::size_t quarter = n / 4;
    const std::size_t q = k / quarter;
    const double a = 2.0 * std::numbers::pi * double(k - q * quarter) / double(n);
    const double c = std::cos(a), s = std::sin(a);
    switch (q) {
        case 0:
            return {c, s};
        case 1:
            return {-s, c};
        case 2:
            return {-c, -s};
        default:
            return {s, -c};
    }
}

std::size_t reverse_bits(std::size_t v, int bits) {
    std::size_t r = 0;
    for (int b = 0; b < bits; ++b) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

void add_twiddle(std::vector<ScalarTwiddle>& table, double re, double im) {
    table.push_back({static_cast<float>(re), static_cast<float>(im)});
}

void add_twiddle(std::vector<Complex>& table, double re, double im) {
    Complex w;
    for (std::size_t lane = 0; lane < RealFftPower::BATCH; ++lane) {
        w.re[lane] = static_cast<float>(re);
        w.im[lane] = static_cast<float>(im);
    }
    table.push_back(w);
}

template <class T>
void fill_twiddles(TwiddleTables<T>& tw, std::size_t n, std::size_t first_h) {
    const std::size_t m = n / 2;
    for (std::size_t h = first_h; h < m; h *= 4) {
        for (std::size_t j = 0; j < h; ++j) {
            for (std::size_t power = 1; power <= 3; ++power) {
                const Turn w = turn(power * j, 4 * h);
                add_twiddle(tw.pass, w.c, -w.s);
            }
        }
    }
    for (std::size_t k = 1; k <= m / 2; ++k) {
        const Turn w = turn(k, n);
        add_twiddle(tw.split, w.c, w.s);
    }
}

Plan make_plan(std::size_t n, bool scalar_twiddles) {
    Plan p;
    p.m = n / 2;
    int log2m = 0;
    while ((std::size_t{1} << log2m) < p.m)
        ++log2m;
    p.first_radix4 = log2m % 2 == 0;
    const std::size_t block = p.first_radix4 ? 4 : 2;
    for (std::size_t b = 0; b < p.m; b += block)
        p.first_rev.push_back(reverse_bits(b, log2m));
    p.scalar_twiddles = scalar_twiddles;
    if (p.scalar_twiddles) {
        fill_twiddles(p.scalar, n, block);
    } else {
        fill_twiddles(p.broadcast, n, block);
    }
    return p;
}

// z_r of the batch: samples 2r and 2r + 1, one vector each, adjacent in memory.
QUENFOLD_FFT_INLINE Complex load_point(const float* in, std::size_t r) {
    // Each vector through its own cast: GCC takes an element of an array of the under-aligned
    // type (p[1]) as fully aligned.
    const float* p = in + 2 * r * RealFftPower::BATCH;
    return {*reinterpret_cast<const UnalignedVec*>(p),
            *reinterpret_cast<const UnalignedVec*>(p + RealFftPower::BATCH)};
}

QUENFOLD_FFT_INLINE void store(float* out, const Vec& v) {
    *reinterpret_cast<UnalignedVec*>(out) = v;
}

QUENFOLD_FFT_INLINE Complex operator+(const Complex& a, const Complex& b) {
    return {a.re + b.re, a.im + b.im};
}
QUENFOLD_FFT_INLINE Complex operator-(const Complex& a, const Complex& b) {
    return {a.re - b.re, a.im - b.im};
}
// a w, with w a ScalarTwiddle or a broadcast Complex.
template <class T>
QUENFOLD_FFT_INLINE Complex times(const Complex& a, const T& w) {
    return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
}

// Radix-4 decimation-in-time butterfly (two radix-2 passes merged) on inputs already multiplied
// by their twiddles: a, b = W^2j x_h, c = W^j x_2h, d = W^3j x_3h. Outputs at 0, h, 2h, 3h.
QUENFOLD_FFT_INLINE void butterfly4(const Complex& a, const Complex& b, const Complex& c,
                                    const Complex& d, Complex* out, std::size_t h) {
    const Complex s0 = a + b, d0 = a - b, s1 = c + d, d1 = c - d;
    out[0] = s0 + s1;
    out[2 * h] = s0 - s1;
    // d0 -/+ i d1
    out[h] = {d0.re + d1.im, d0.im - d1.re};
    out[3 * h] = {d0.re - d1.im, d0.im + d1.re};
}

// One radix-4 pass with quarter-block h over points [begin, end) (whole blocks of 4h).
template <class T>
QUENFOLD_FFT_INLINE void radix4_pass(Complex* a, std::size_t begin, std::size_t end, std::size_t h,
                                     const T* tw) {
    for (std::size_t b = begin; b < end; b += 4 * h) {
        Complex* block = a + b;
        for (std::size_t j = 0; j < h; ++j) {
            const T* w = tw + 3 * j;
            butterfly4(block[j], times(block[j + h], w[1]), times(block[j + 2 * h], w[0]),
                       times(block[j + 3 * h], w[2]), block + j, h);
        }
    }
}

// The early passes run block by block so that a block's points stay in the L1 cache from the
// load to the last pass that stays inside the block: 256 points of 64 bytes are 16 KB.
constexpr std::size_t kCacheBlock = 256;

template <class T>
QUENFOLD_FFT_INLINE void power_batch(const Plan& plan, const TwiddleTables<T>& twiddles,
                                     const float* in, float* out, Complex* a) {
    const std::size_t m = plan.m;
    const std::size_t block = std::min(m, kCacheBlock);
    const std::size_t h0 = plan.first_radix4 ? 4 : 2;
    for (std::size_t begin = 0; begin < m; begin += block) {
        // First pass: gather the points in bit-reversed order and combine them with unit
        // twiddles.
        if (plan.first_radix4) {
            const std::size_t q = m / 4;
            for (std::size_t t = begin / 4; t < (begin + block) / 4; ++t) {
                const std::size_t r = plan.first_rev[t];
                butterfly4(load_point(in, r), load_point(in, r + 2 * q), load_point(in, r + q),
                           load_point(in, r + 3 * q), a + 4 * t, 1);
            }
        } else {
            const std::size_t half = m / 2;
            for (std::size_t t = begin / 2; t < (begin + block) / 2; ++t) {
                const std::size_t r = plan.first_rev[t];
                const Complex z0 = load_point(in, r), z1 = load_point(in, r + half);
                a[2 * t] = z0 + z1;
                a[2 * t + 1] = z0 - z1;
            }
        }
        const T* tw = twiddles.pass.data();
        for (std::size_t h = h0; 4 * h <= block; h *= 4) {
            radix4_pass(a, begin, begin + block, h, tw);
            tw += 3 * h;
        }
    }
    std::size_t h = h0;
    const T* tw = twiddles.pass.data();
    for (; 4 * h <= block; h *= 4)
        tw += 3 * h;
    for (; h < m; h *= 4) {
        radix4_pass(a, 0, m, h, tw);
        tw += 3 * h;
    }

    // Split step. With S = Z_k + conj Z_{m-k}, D = Z_k - conj Z_{m-k} and T = -i W^k D:
    // 2 X_k = S + T and 2 X_{m-k} = conj(S - T), so both bins come from one pair.
    constexpr std::size_t B = RealFftPower::BATCH;
    const Vec quarter = Vec{} + 0.25f;
    {
        const Vec sum = a[0].re + a[0].im, diff = a[0].re - a[0].im;
        const Vec p0 = sum * sum, pm = diff * diff;
        store(out, p0);
        store(out + m * B, pm);
    }
    for (std::size_t k = 1; k <= m / 2; ++k) {
        const Complex& zk = a[k];
        const Complex& zj = a[m - k];
        const auto& c = twiddles.split[k - 1].re;
        const auto& s = twiddles.split[k - 1].im;
        const Vec sr = zk.re + zj.re, si = zk.im - zj.im;
        const Vec dr = zk.re - zj.re, di = zk.im + zj.im;
        const Vec tr = di * c - dr * s, ti = -(dr * c + di * s);
        const Vec ur = sr + tr, ui = si + ti, vr = sr - tr, vi = si - ti;
        const Vec pk = (ur * ur + ui * ui) * quarter, pj = (vr * vr + vi * vi) * quarter;
        store(out + k * B, pk);
        store(out + (m - k) * B, pj);
    }
}

QUENFOLD_AVX2_CLONES
void power_batch(const Plan& plan, const float* in, float* out, Complex* work) {
    if (plan.scalar_twiddles) {
        power_batch(plan, plan.scalar, in, out, work);
    } else {
        power_batch(plan, plan.broadcast, in, out, work);
    }
}

}  // namespace

struct RealFftPower::Impl {
    Plan plan;
};

RealFftPower::RealFftPower(std::size_t n, Twiddles twiddles) : n_(n) {
    if (n < 4 || (n & (n - 1)) != 0) {
        throw ValueError("real FFT: the frame length must be a power of two >= 4, got " +
                         std::to_string(n));
    }
    const bool scalar =
        twiddles == Twiddles::automatic ? broadcasts_from_memory() : twiddles == Twiddles::scalar;
    impl_ = std::make_unique<Impl>(Impl{make_plan(n, scalar)});
}

RealFftPower::~RealFftPower() = default;

void RealFftPower::power(const float* in, float* out) const {
    // 64 bytes per complex point of the batch: 64 KB for 2048-point frames.
    const std::unique_ptr<Complex[]> work(new Complex[impl_->plan.m]);
    power_batch(impl_->plan, in, out, work.get());
}

}  // namespace platform::dsp
