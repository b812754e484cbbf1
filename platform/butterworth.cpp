/*
 * Designs digital Butterworth filters as second-order sections. Each public function first checks
 * the order and cutoffs and pre-warps the normalised cutoff. It then builds the analog prototype's
 * poles as a Zpk and shifts them to a low-, high- or band-pass at the warped frequency. The
 * bilinear transform at an internal rate of 2 maps the result to the z-plane, and zpk_to_sos
 * splits it into sections. Each step takes a Zpk and returns a new one with its zeros, poles and
 * gain updated together.
 */
#include "platform/butterworth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {
namespace {

using cplx = std::complex<double>;
using Roots = std::vector<cplx>;

// A filter as gain times the product of (s - z) over its zeros, divided by the product of (s - p)
// over its poles.
struct Zpk {
    Roots zeros;
    Roots poles;
    double gain = 1.0;
};

constexpr double kPi = 3.14159265358979323846;

// Analog Butterworth prototype of the given order: unit cutoff, no zeros, gain 1.
Zpk prototype(int order) {
    Zpk out;
    // m steps by 2 from -order + 1 to order - 1, giving order poles on the left half of the unit
    // circle. Order 2 gives m = -1 and 1, so the poles are -0.707 ± 0.707i.
    for (int m = -order + 1; m < order; m += 2) {
        const double angle = kPi * m / (2.0 * order);
        out.poles.push_back(-std::exp(cplx(0.0, angle)));
    }
    return out;
}

// Product of (offset + sign * r) over all roots; an empty list gives 1, as the prototype's zeros
// do.
cplx product(const Roots& roots, cplx offset, double sign) {
    cplx acc(1.0, 0.0);
    for (const cplx& r : roots)
        acc *= offset + sign * r;
    return acc;
}

// Scaling every root by wo moves the cutoff from 1 to wo. Multiplying the gain by wo^degree keeps
// the value at s = 0 unchanged.
Zpk to_lowpass(Zpk in, double wo) {
    const auto degree = static_cast<int>(in.poles.size() - in.zeros.size());
    for (cplx& z : in.zeros)
        z *= wo;
    for (cplx& p : in.poles)
        p *= wo;
    in.gain *= std::pow(wo, degree);
    return in;
}

// The map s to wo / s sends each root r to wo / r. Roots at infinity come back as degree zeros at
// the origin. For the prototype (no zeros, unit gain) the new gain keeps the response at high
// frequency equal to 1.
Zpk to_highpass(Zpk in, double wo) {
    const std::size_t degree = in.poles.size() - in.zeros.size();
    const double gain = (product(in.zeros, 0.0, -1.0) / product(in.poles, 0.0, -1.0)).real();
    for (cplx& z : in.zeros)
        z = wo / z;
    for (cplx& p : in.poles)
        p = wo / p;
    in.zeros.insert(in.zeros.end(), degree, cplx(0.0, 0.0));
    in.gain *= gain;
    return in;
}

// Each root r splits into the two roots of s^2 - r * bw * s + wo^2 = 0, namely q ± sqrt(q^2 -
// wo^2) with q = r * bw / 2. All the plus roots come first, then all the minus roots.
Roots split_bandpass(const Roots& roots, double bw, double wo) {
    Roots plus;
    Roots minus;
    for (const cplx& r : roots) {
        const cplx q = r * (bw / 2.0);
        const cplx root = std::sqrt(q * q - wo * wo);
        plus.push_back(q + root);
        minus.push_back(q - root);
    }
    plus.insert(plus.end(), minus.begin(), minus.end());
    return plus;
}

// Each prototype pole becomes two, so order n gives 2n poles. degree zeros are placed at the
// origin, and the gain scales by bw^degree.
Zpk to_bandpass(const Zpk& in, double wo, double bw) {
    const auto degree = static_cast<int>(in.poles.size() - in.zeros.size());
    Zpk out;
    out.zeros = split_bandpass(in.zeros, bw, wo);
    out.poles = split_bandpass(in.poles, bw, wo);
    out.zeros.insert(out.zeros.end(), static_cast<std::size_t>(degree), cplx(0.0, 0.0));
    out.gain = in.gain * std::pow(bw, degree);
    return out;
}

// Bilinear transform at the internal rate of 2 (so 2 * rate = 4).
Zpk bilinear(const Zpk& in) {
    constexpr double fs2 = 4.0;
    Zpk out;
    const std::size_t degree = in.poles.size() - in.zeros.size();
    for (const cplx& z : in.zeros)
        out.zeros.push_back((fs2 + z) / (fs2 - z));
    for (const cplx& p : in.poles)
        out.poles.push_back((fs2 + p) / (fs2 - p));
    // Zeros at infinity in s map to z = -1, so degree of them are added and the digital filter has
    // as many zeros as poles.
    out.zeros.insert(out.zeros.end(), degree, cplx(-1.0, 0.0));
    // The gain compensates for the (fs2 - root) factor that mapping each zero and pole brings in.
    out.gain = in.gain * (product(in.zeros, fs2, -1.0) / product(in.poles, fs2, -1.0)).real();
    return out;
}

// Conjugate representatives (imag > 0, pair averaged), sorted by real part then |imag|, followed
// by the real values. A value counts as real when |imag| <= 100 eps |value|.
Roots conjugate_representatives(Roots values) {
    const double tol = 100.0 * std::numeric_limits<double>::epsilon();
    // Sorting by real part first keeps the two halves of a conjugate pair in the same order on
    // each side before they are split.
    std::stable_sort(values.begin(), values.end(), [](cplx a, cplx b) {
        if (a.real() != b.real()) return a.real() < b.real();
        return std::abs(a.imag()) < std::abs(b.imag());
    });
    Roots reals;
    Roots upper;
    Roots lower;
    for (const cplx& v : values) {
        // The tolerance is relative: a root of magnitude 0.5 counts as real when |imag| is at most
        // 50 eps, about 1.1e-14.
        if (std::abs(v.imag()) <= tol * std::abs(v)) {
            reals.emplace_back(v.real(), 0.0);
        } else if (v.imag() > 0) {
            upper.push_back(v);
        } else {
            lower.push_back(v);
        }
    }
    if (upper.size() != lower.size())
        throw ValueError("butterworth: roots are not in conjugate pairs");
    // Within runs of equal real part, order each side by |imag| so the pairs line up.
    auto sort_runs = [tol](Roots& side, const Roots& ref) {
        std::size_t start = 0;
        while (start < side.size()) {
            std::size_t stop = start + 1;
            // Runs are found on the real parts of upper and applied by index to both sides, so
            // upper and lower must list matching pairs in the same real-part order.
            while (stop < side.size() &&
                   ref[stop].real() - ref[stop - 1].real() <= tol * std::abs(ref[stop - 1])) {
                ++stop;
            }
            std::stable_sort(
                side.begin() + static_cast<long>(start), side.begin() + static_cast<long>(stop),
                [](cplx a, cplx b) { return std::abs(a.imag()) < std::abs(b.imag()); });
            start = stop;
        }
    };
    const Roots upper_ref = upper;
    sort_runs(upper, upper_ref);
    sort_runs(lower, upper_ref);
    Roots out;
    for (std::size_t i = 0; i < upper.size(); ++i)
        out.push_back((upper[i] + std::conj(lower[i])) / 2.0);
    out.insert(out.end(), reals.begin(), reals.end());
    return out;
}

bool is_real(cplx v) {
    // The test is exact because conjugate_representatives stores real roots with imag set to
    // exactly 0.
    return v.imag() == 0.0;
}

enum class Kind { any, real, complex };

// Index of the value nearest to `to` among those of the given kind; values.size() when none.
std::size_t nearest(const Roots& values, cplx to, Kind kind) {
    // best == values.size() means nothing has been picked yet, so the first match is taken
    // whatever its distance; on ties the earlier index stays.
    std::size_t best = values.size();
    double best_dist = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (kind == Kind::real && !is_real(values[i])) continue;
        if (kind == Kind::complex && is_real(values[i])) continue;
        const double d = std::abs(values[i] - to);
        if (best == values.size() || d < best_dist) {
            best = i;
            best_dist = d;
        }
    }
    if (best == values.size()) throw ValueError("butterworth: no root of the required kind left");
    return best;
}

cplx take(Roots& values, std::size_t index) {
    const cplx v = values[index];
    values.erase(values.begin() + static_cast<long>(index));
    return v;
}

std::size_t count_real(const Roots& values) {
    return static_cast<std::size_t>(std::count_if(values.begin(), values.end(), is_real));
}

Section make_section(cplx z1, cplx z2, cplx p1, cplx p2) {
    // Coefficients of (1 - r1 x)(1 - r2 x) for zeros and poles, taking real parts since each pair
    // is conjugate or both real. A root of 0 makes b2 or a2 zero, giving a first-order section.
    return {1.0, -(z1 + z2).real(), (z1 * z2).real(), 1.0, -(p1 + p2).real(), (p1 * p2).real()};
}

Sos zpk_to_sos(Zpk zpk) {
    Roots& z = zpk.zeros;
    Roots& p = zpk.poles;
    // The shorter list is padded with roots at the origin. An odd count then gets one more pole
    // and zero at the origin so that every section has two of each. A third-order low-pass gives 2
    // sections.
    if (p.size() < z.size()) p.resize(z.size(), cplx(0.0, 0.0));
    if (z.size() < p.size()) z.resize(p.size(), cplx(0.0, 0.0));
    const std::size_t n_sections = (p.size() + 1) / 2;
    if (p.size() % 2 == 1) {
        p.emplace_back(0.0, 0.0);
        z.emplace_back(0.0, 0.0);
    }
    z = conjugate_representatives(z);
    p = conjugate_representatives(p);

    Sos sos(n_sections);
    for (std::size_t si = 0; si < n_sections; ++si) {
        // Takes the remaining pole closest to the unit circle first and fills sos from the end.
        // The last section gets the closest pole and the first section the farthest.
        std::size_t worst = 0;
        for (std::size_t i = 1; i < p.size(); ++i) {
            if (std::abs(1.0 - std::abs(p[i])) < std::abs(1.0 - std::abs(p[worst]))) worst = i;
        }
        const cplx p1 = take(p, worst);
        Section section{};
        // The last real pole, with no other real pole left, takes the nearest real zero and makes
        // a first-order section.
        if (is_real(p1) && count_real(p) == 0) {
            const cplx z1 = take(z, nearest(z, p1, Kind::real));
            section = make_section(z1, 0.0, p1, 0.0);
        } else if (p.size() + 1 == z.size() && !is_real(p1) && count_real(p) == 1 &&
                   count_real(z) == 1) {
            const cplx z1 = take(z, nearest(z, p1, Kind::complex));
            section = make_section(z1, std::conj(z1), p1, std::conj(p1));
        } else {
            cplx p2;
            // A real pole is paired with the remaining real pole closest to the unit circle; a
            // complex pole with its conjugate.
            if (is_real(p1)) {
                std::size_t best = p.size();
                for (std::size_t i = 0; i < p.size(); ++i) {
                    if (!is_real(p[i])) continue;
                    if (best == p.size() ||
                        std::abs(std::abs(p[i]) - 1.0) < std::abs(std::abs(p[best]) - 1.0)) {
                        best = i;
                    }
                }
                p2 = take(p, best);
            } else {
                p2 = std::conj(p1);
            }
            const cplx z1 = take(z, nearest(z, p1, Kind::any));
            // A complex zero brings its conjugate; a real zero needs a second real zero nearest
            // the pole.
            if (!is_real(z1)) {
                section = make_section(z1, std::conj(z1), p1, p2);
            } else {
                const cplx z2 = take(z, nearest(z, p1, Kind::real));
                section = make_section(z1, z2, p1, p2);
            }
        }
        sos[n_sections - 1 - si] = section;
    }
    // The overall gain scales b0, b1 and b2 of sos[0], the section with the poles farthest from
    // the unit circle.
    for (int i = 0; i < 3; ++i)
        sos[0][static_cast<std::size_t>(i)] *= zpk.gain;
    return sos;
}

void check_order(int order) {
    if (order < 1)
        throw ValueError("butterworth: order must be at least 1, got " + std::to_string(order));
}

double normalised(double f_hz, double fs_hz) {
    const double wn = 2.0 * f_hz / fs_hz;
    // The negated test also rejects NaN. 1000 Hz at 44100 Hz gives wn ≈ 0.0454, while 22050 Hz
    // gives exactly 1 and throws.
    if (!(wn > 0.0 && wn < 1.0)) {
        throw ValueError("butterworth: cutoff " + std::to_string(f_hz) +
                         " Hz must lie strictly between 0 and half the sample rate " +
                         std::to_string(fs_hz / 2.0) + " Hz");
    }
    return wn;
}

// Pre-warped analog frequency for the internal rate of 2.
double warp(double wn) {
    // 2 * rate * tan(pi * wn / 2) with rate 2, so the bilinear transform puts the cutoff exactly
    // at wn; wn = 0.5 gives 4.
    return 4.0 * std::tan(kPi * wn / 2.0);
}

}  // namespace

Sos butter_lowpass_sos(int order, double cutoff_hz, double fs_hz) {
    check_order(order);
    const double w = warp(normalised(cutoff_hz, fs_hz));
    return zpk_to_sos(bilinear(to_lowpass(prototype(order), w)));
}

Sos butter_highpass_sos(int order, double cutoff_hz, double fs_hz) {
    check_order(order);
    const double w = warp(normalised(cutoff_hz, fs_hz));
    return zpk_to_sos(bilinear(to_highpass(prototype(order), w)));
}

Sos butter_bandpass_sos(int order, double low_hz, double high_hz, double fs_hz) {
    check_order(order);
    const double w1 = warp(normalised(low_hz, fs_hz));
    const double w2 = warp(normalised(high_hz, fs_hz));
    // Both cutoffs pass through normalised first, so an out-of-range cutoff throws that error
    // before this order check.
    if (!(low_hz < high_hz)) {
        throw ValueError("butterworth: band-pass needs low < high, got " + std::to_string(low_hz) +
                         " and " + std::to_string(high_hz) + " Hz");
    }
    // The centre is the geometric mean of the warped edges and the width is their difference, so
    // both edges land at the requested frequencies after the bilinear transform.
    return zpk_to_sos(bilinear(to_bandpass(prototype(order), std::sqrt(w1 * w2), w2 - w1)));
}

}  // namespace platform::dsp
