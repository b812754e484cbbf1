// Bar arithmetic on SongData and the score's own sync points.
#include "experiments/curve_align.h"

#include <algorithm>
#include "platform/errors.h"
#include "platform/xml_text.h"

namespace curve_align {

// Beats are counted in quarter notes: 6/8 gives 6 × 4 / 8 = 3, and 7/4 gives 7.
std::vector<double> bar_beats(const align_test::SongData& data) {
    std::vector<double> beats;
    beats.reserve(data.time_sig.size());
    for (auto [num, den] : data.time_sig)
        beats.push_back(num * 4.0 / den);
    return beats;
}

std::vector<double> bar_tempi_bpm(std::span<const double> beats, std::span<const double> x) {
    // Uses the shorter of beats and bar intervals, so mismatched lengths truncate rather than
    // overrun. An empty x gives no tempi. Example: 4 beats over 2 s is 120 bpm.
    const std::size_t n = x.empty() ? 0 : std::min(beats.size(), x.size() - 1);
    std::vector<double> bpm(n);
    for (std::size_t b = 0; b < n; ++b)
        bpm[b] = beats[b] * 60.0 / (x[b + 1] - x[b]);
    return bpm;
}

std::vector<double> nominal_durations(const align_test::SongData& data, double tempo) {
    std::vector<double> durations;
    durations.reserve(data.time_sig.size());
    for (auto [num, den] : data.time_sig) {
        durations.push_back(align_test::bar_duration_seconds(num, den, tempo));
    }
    return durations;
}

// FrameOffset is a sample count divided by sr, so 88200 at 44100 is 2.0 s. Automations of other
// types, or without a Value, are skipped. A bar listed twice keeps its later time. Parse errors
// are rethrown prefixed with the file's source.
std::map<int, double> extract_syncpoint_bar_times(const std::filesystem::path& gp_path, int sr) {
    align_test::Gpif gpif = align_test::load_gpif(gp_path);
    std::map<int, double> times;
    pugi::xml_node automations = gpif.root().child("MasterTrack").child("Automations");
    for (pugi::xml_node a = automations.child("Automation"); a; a = a.next_sibling("Automation")) {
        pugi::xml_node value = a.child("Value");
        if (platform::child_text(a, "Type") != "SyncPoint" || !value) continue;
        try {
            auto bar =
                platform::parse_int(platform::child_text(value, "BarIndex"), "sync point BarIndex");
            double frame = platform::parse_double(platform::child_text(value, "FrameOffset"),
                                                  "sync point FrameOffset");
            times[static_cast<int>(bar)] = frame / sr;
        } catch (const platform::FormatError& e) {
            throw platform::FormatError(gpif.source + ": " + e.what());
        }
    }
    return times;
}

}  // namespace curve_align
