// The reference MIDI file: every note of the performance at its true time, under a tempo map
// that follows the performed bars (one tempo per bar), so that the file plays along with the
// recording. Standard MIDI File type 1, 480 ticks per quarter note; tick 0 is the start of the
// recording.
#include <algorithm>
#include <cmath>
#include <map>

#include "tools/studio_lib/studio.h"

namespace studio {

namespace {

// Ticks per quarter note; every tick is a quarter-note position multiplied by this, rounded.
constexpr int PPQ = 480;

// A stretch of the timeline at one tempo: a bar (played or intro).
struct Segment {
    double start;     // seconds
    double seconds;   // duration
    // num * 4 / den, so a 7/8 bar is 3.5 quarters and a 4/4 bar is 4.
    double quarters;  // length in quarter notes
    // The segment's time signature, kept so a time-signature event can be written wherever it
    // changes.
    int num, den;
};

// An event at an absolute tick; track_chunk turns the ticks into delta times.
struct TimedEvent {
    std::int64_t tick;
    // The track name uses -2 and the program change -1, so at tick 0 they come before tempo events
    // and notes (order 0 and 1).
    int order;  // note-offs before note-ons at the same tick
    // One complete event without its delta time.
    std::string bytes;
};

// MIDI variable-length quantity: seven bits per byte, most significant group first, with 0x80 set
// on every byte but the last. For example, 200 becomes 0x81 0x48, and 0 becomes one zero byte.
std::string vlq(std::uint64_t v) {
    std::string out(1, static_cast<char>(v & 0x7F));
    while ((v >>= 7) != 0)
        out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return out;
}

// Big-endian, keeping only the low `bytes` bytes of v.
std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

std::string track_chunk(std::vector<TimedEvent> events) {
    // Delta times must not be negative, so events are ordered by tick and then by order; the sort
    // is stable, so equal keys keep the order in which they were pushed.
    std::stable_sort(events.begin(), events.end(), [](const TimedEvent& a, const TimedEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::string body;
    std::int64_t at = 0;
    for (const TimedEvent& e : events) {
        body += vlq(static_cast<std::uint64_t>(e.tick - at));
        body += e.bytes;
        at = e.tick;
    }
    // End-of-track meta event at delta 0, which closes every track.
    body += std::string("\x00\xFF\x2F\x00", 4);
    // The chunk length counts the body only, not the "MTrk" tag or the length field.
    return "MTrk" + be(body.size(), 4) + body;
}

// Meta event: 0xFF, its type, the data length as a VLQ, then the data.
std::string meta(int type, const std::string& data) {
    return std::string{'\xFF', static_cast<char>(type)} + vlq(data.size()) + data;
}

// The channel goes in the low nibble of the status byte; b < 0 gives a two-byte message such as a
// program change.
std::string channel_msg(int status, int channel, int a, int b = -1) {
    std::string s{static_cast<char>(status | channel), static_cast<char>(a)};
    if (b >= 0) s.push_back(static_cast<char>(b));
    return s;
}

// Maps seconds to quarter-note positions, linearly within each segment, so every bar keeps its own
// tempo.
class Timeline {
  public:
    explicit Timeline(std::vector<Segment> segments) : segs_(std::move(segments)) {
        double q = 0;
        for (const Segment& s : segs_) {
            // start_q_[i] is the number of quarters in all segments before segment i.
            start_q_.push_back(q);
            q += s.quarters;
        }
        // origin_ makes tick 0 equal second 0, even when the first segment starts earlier. For
        // example, a first segment starting at -1 s that lasts 2 s and holds 4 quarters gives
        // origin_ = 2, so tick(0) = 0 and segment_tick(0) = -960.
        origin_ = quarters_at(0.0);
    }
    // Ticks from the start of the recording.
    std::int64_t tick(double seconds) const {
        return std::llround((quarters_at(seconds) - origin_) * PPQ);
    }
    const std::vector<Segment>& segments() const { return segs_; }
    // This can be negative for a segment that starts before the recording; the caller clamps it.
    double segment_tick(std::size_t i) const { return (start_q_[i] - origin_) * PPQ; }

  private:
    // Picks the last segment that starts at or before t. Times before the first segment or after
    // the last are extrapolated at the rate of that end segment. segs_ must not be empty and must
    // be in start order.
    double quarters_at(double t) const {
        std::size_t i = 0;
        while (i + 1 < segs_.size() && segs_[i + 1].start <= t)
            ++i;
        const Segment& s = segs_[i];
        return start_q_[i] + (t - s.start) / s.seconds * s.quarters;
    }
    std::vector<Segment> segs_;
    std::vector<double> start_q_;
    double origin_ = 0;
};

// Intro bars come first, then played bars. Each intro bar ends where the next intro bar starts,
// and the last one ends at the first played bar. Played bar i ends at bar_starts[i + 1], which
// relies on the closing boundary that perform_song appends.
Timeline timeline(const SongPlan& plan, const Performance& perf) {
    std::vector<Segment> segs;
    auto add = [&](const PlanBar& b, double start, double end) {
        segs.push_back({start, end - start, b.num * 4.0 / b.den, b.num, b.den});
    };
    for (std::size_t i = 0; i < plan.intro.size(); ++i)
        add(plan.intro[i], perf.intro_starts[i],
            i + 1 < plan.intro.size() ? perf.intro_starts[i + 1] : perf.bar_starts[0]);
    for (std::size_t i = 0; i < plan.played_order.size(); ++i)
        add(plan.written[static_cast<std::size_t>(plan.played_order[i])], perf.bar_starts[i],
            perf.bar_starts[i + 1]);
    return Timeline(std::move(segs));
}

std::vector<TimedEvent> note_events(const Timeline& tl, const std::vector<NoteEvent>& notes,
                                    int channel) {
    std::vector<TimedEvent> out;
    for (const NoteEvent& n : notes) {
        // Samples are converted to seconds so the timeline can place them.
        double t = static_cast<double>(n.sample) / SAMPLE_RATE;
        double end = static_cast<double>(n.sample + n.length) / SAMPLE_RATE;
        // Order 1 puts a note-on after any note-off (order 0) at the same tick, so a repeated key
        // is not silenced by the previous note's off.
        out.push_back({tl.tick(t), 1, channel_msg(0x90, channel, n.key, n.velocity)});
        out.push_back(
            {std::max(tl.tick(end), tl.tick(t) + 1), 0, channel_msg(0x80, channel, n.key, 0)});
    }
    return out;
}

std::vector<TimedEvent> header_events(const std::string& name, int channel, int program) {
    std::vector<TimedEvent> out{{0, -2, meta(0x03, name)}};
    // A program change is written only for a real program; the drum and tempo tracks pass -1.
    if (program >= 0) out.push_back({0, -1, channel_msg(0xC0, channel, program)});
    return out;
}

}  // namespace

std::string reference_midi(const SongPlan& plan, const Performance& perf) {
    Timeline tl = timeline(plan, perf);

    // Track 0 is the tempo track: it holds the song title, tempos and time signatures, and has no
    // program.
    std::vector<TimedEvent> tempo = header_events(plan.title, 0, -1);
    // {0, 0} matches no real signature, so the first segment always writes one.
    std::pair<int, int> last_sig{0, 0};
    for (std::size_t i = 0; i < tl.segments().size(); ++i) {
        const Segment& s = tl.segments()[i];
        // Segments that start before the recording are clamped to tick 0. Pushed in order, the
        // last of them is the tempo in force there.
        auto tick = std::max<std::int64_t>(0, std::llround(tl.segment_tick(i)));
        auto us_per_quarter =
            static_cast<std::uint64_t>(std::llround(s.seconds / s.quarters * 1e6));
        tempo.push_back({tick, 0, meta(0x51, be(us_per_quarter, 3))});
        if (std::make_pair(s.num, s.den) != last_sig) {
            int log2_den = 0;
            while ((1 << log2_den) < s.den)
                ++log2_den;
            // Numerator, log2 of the denominator (a den of 8 gives 3), 24 MIDI clocks per click
            // and 8 thirty-second notes per quarter.
            std::string sig{static_cast<char>(s.num), static_cast<char>(log2_den), 24, 8};
            tempo.push_back({tick, 0, meta(0x58, sig)});
            last_sig = {s.num, s.den};
        }
    }

    std::vector<NoteEvent> drum_notes;
    for (const Hit& h : perf.hits)
        drum_notes.push_back({h.sample, SAMPLE_RATE / 10, h.midi, h.velocity});
    struct Part {
        const char* name;
        int channel;
        int program;
        const std::vector<NoteEvent>* notes;
    };
    // Channel 9 is the General MIDI percussion channel, so drums get no program change.
    const Part parts[] = {{"Drums", 9, -1, &drum_notes},
                          {"Bass", 0, plan.programs.bass, &perf.bass},
                          {"Keys", 1, plan.programs.keys, &perf.keys},
                          {"Guitar", 2, plan.programs.guitar, &perf.guitar},
                          {"Lead", 3, plan.programs.lead, &perf.lead}};

    // Header chunk: length 6, format 1, one tempo track plus one track per part, and PPQ ticks per
    // quarter.
    std::string file = "MThd" + be(6, 4) + be(1, 2) + be(1 + std::size(parts), 2) + be(PPQ, 2);
    file += track_chunk(tempo);
    for (const Part& p : parts) {
        std::vector<TimedEvent> events = header_events(p.name, p.channel, p.program);
        std::vector<TimedEvent> notes = note_events(tl, *p.notes, p.channel);
        // Header events and notes are merged in any order; track_chunk sorts them by tick and
        // order.
        events.insert(events.end(), notes.begin(), notes.end());
        file += track_chunk(std::move(events));
    }
    return file;
}

}  // namespace studio
