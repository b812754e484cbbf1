// A small deterministic random source (splitmix64) with its own uniform and normal draws, so
// that songs are bit-identical whatever the standard library's distributions do.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace studio {

class Rng {
  public:
    explicit Rng(std::uint64_t seed, std::uint64_t stream = 0)
        : state_(seed * 0x9E3779B97F4A7C15ULL + stream * 0xD1B54A32D192ED03ULL + 1) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Uniform integer in [0, n).
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(double p) { return uniform() < p; }
    // Standard normal (Box-Muller).
    double normal() {
        double u1 = uniform();
        double u2 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
    }

  private:
    std::uint64_t state_;
};

// The seed of a song's random streams: its seed mixed with its scenario's name (FNV-1a), so
// that scenarios written with one seed still differ.
inline std::uint64_t song_seed(std::uint64_t seed, std::string_view scenario) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : scenario)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return seed ^ h;
}

}  // namespace studio
