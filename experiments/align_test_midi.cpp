// MIDI export: tempo track, note track, reference-file tempo replacement.
#include "experiments/align_test_midi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>

#include "platform/errors.h"
#include "platform/rounding.h"

namespace align_test {
namespace {

namespace midi = platform::midi;
using platform::ValueError;

// An event placed at an absolute tick; the rank orders events that share a tick.
struct Placed {
    std::int64_t tick = 0;
    // Ties at one tick are ordered by rank, lowest first: -1 for a lead-in tempo, 0 for note-offs,
    // bar tempos and lead-in meters, 1 for bar time signatures, other reference events and
    // note-ons of the note track, and 2 for reference note-ons.
    int rank = 0;
    midi::Event event;
};

// Turns a tick gap into a file delta. A negative gap or one beyond MAX_DELTA cannot be stored, so
// it throws instead of wrapping.
std::uint32_t delta_of(std::int64_t delta) {
    if (delta < 0 || delta > static_cast<std::int64_t>(midi::MAX_DELTA)) {
        throw ValueError("MIDI delta time of " + std::to_string(delta) +
                         " ticks does not fit the file");
    }
    return static_cast<std::uint32_t>(delta);
}

// Sorted by (tick, rank), stably, with delta times from the previous event.
midi::Track to_track(std::vector<Placed> placed, midi::Track head = {}) {
    // The sort is stable, so events with equal tick and rank keep their input order, e.g. notes
    // from the same score position.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.rank < b.rank;
    });
    head.reserve(head.size() + placed.size());
    // Deltas are counted from tick 0, so the head's events must all sit at tick 0 (the track-name
    // event is built with delta 0) for the placed events to land on their absolute ticks.
    std::int64_t at = 0;
    for (Placed& p : placed) {
        p.event.delta = delta_of(p.tick - at);
        at = p.tick;
        head.push_back(std::move(p.event));
    }
    return head;
}

// Only the first delta grows. Deltas are relative, so every later event shifts by the same amount,
// e.g. a lead of 960 turns a first delta of 0 into 960 and moves the whole track.
void delay_first_event(midi::Track& track, std::int64_t ticks) {
    if (ticks <= 0 || track.empty()) return;
    track.front().delta = delta_of(std::int64_t{track.front().delta} + ticks);
}

void write_log(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string number_text(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
}

}  // namespace

LeadInRule lead_in_rule(const std::optional<LeadIn>& lead_in) {
    if (lead_in) return *lead_in;
    return NoLeadIn{};
}

// The lead-in spans measures × bar_ticks of its own meter. For example, 3/4 at 480 ticks per beat
// is 1440 ticks per measure, so two measures give 2880.
std::int64_t lead_in_ticks(const LeadIn& lead_in, int ticks_per_beat) {
    return lead_in.measures * bar_ticks({lead_in.num, lead_in.den}, ticks_per_beat);
}

std::vector<double> _bar_tempos(const std::vector<double>& bar_times, const SongData& data) {
    // A negative bar count is treated as zero bars.
    const std::size_t n = data.n_bars > 0 ? static_cast<std::size_t>(data.n_bars) : 0;
    if (n == 0) return {};
    if (data.time_sig.size() < n) {
        throw ValueError("score data holds " + std::to_string(data.time_sig.size()) +
                         " time signatures for " + std::to_string(n) + " bars");
    }
    // A single bar must have its end time, because there is no earlier tempo to copy.
    if (bar_times.size() < n || (n == 1 && bar_times.size() < 2)) {
        throw ValueError(std::to_string(bar_times.size()) + " bar times given for " +
                         std::to_string(n) + " bars");
    }
    std::vector<double> bpms(n);
    for (std::size_t b = 0; b < n; ++b) {
        // Here b ≥ 1, because the n == 1 case without an end was rejected above.
        if (b + 1 == n && bar_times.size() == n) {
            bpms[b] = bpms[b - 1];  // no end given: the last bar keeps the tempo before it
            continue;
        }
        const double dur = bar_times[b + 1] - bar_times[b];
        if (!std::isfinite(dur) || dur <= 0.0) {
            throw ValueError("bar " + std::to_string(b) + " lasts " + number_text(dur) +
                             " s: bar times must increase");
        }
        const auto [num, den] = data.time_sig[b];
        // The bar's length in quarters is num × 4 / den, and dividing by the duration in minutes
        // gives the tempo. For example, 4/4 lasting 2.0 s gives 4 × 240 / (4 × 2) = 120 bpm, and
        // 6/8 lasting 1.5 s also gives 120.
        bpms[b] = num * 60.0 * 4.0 / (den * dur);
    }
    return bpms;
}

TempoCurve _tempo_curve(const SongData& data, const std::vector<double>& bar_times) {
    TempoCurve curve;
    curve.bpms = _bar_tempos(bar_times, data);
    const std::size_t n = curve.bpms.size();
    // n is the bar count, so the extra end time of the last bar is dropped from bar_starts.
    curve.bar_starts.assign(bar_times.begin(), bar_times.begin() + static_cast<std::ptrdiff_t>(n));
    curve.time_sigs.assign(data.time_sig.begin(),
                           data.time_sig.begin() + static_cast<std::ptrdiff_t>(n));
    return curve;
}

TempoTrack build_tempo_track(const std::vector<double>& confirmed, const SongData& data,
                             int ticks_per_beat, std::string_view track_name,
                             const std::vector<int>& anchor_bars, const LeadInRule& lead_in) {
    (void)anchor_bars;  // accepted for the callers' sake; anchors do not change the tempo map
    TempoTrack out;
    out.track.push_back(midi::track_name(0, track_name));
    const std::vector<double> bpms = _bar_tempos(confirmed, data);
    if (bpms.empty()) return out;

    std::vector<Placed> events;
    // The legacy lead-in turns the seconds before bar 0 into ticks at bar 0's tempo. For example,
    // 1.0 s at 120 bpm is 2 beats, which is 960 ticks at 480. It adds a tempo event but no meter.
    if (std::holds_alternative<LegacyLeadIn>(lead_in)) {
        if (confirmed[0] > 0.0) {
            out.lead_ticks =
                platform::round_int_half_even(confirmed[0] / (60.0 / bpms[0]) * ticks_per_beat);
        }
        if (out.lead_ticks > 0)
            events.push_back({0, -1, midi::set_tempo(0, midi::tempo_from_bpm(bpms[0]))});
    } else if (const LeadIn* li = std::get_if<LeadIn>(&lead_in)) {
        // An explicit lead-in puts its own tempo and meter at tick 0. Rank -1 places the tempo
        // ahead of the meter.
        if (li->measures < 1) throw ValueError("a lead-in needs at least one measure");
        out.lead_ticks = lead_in_ticks(*li, ticks_per_beat);
        if (out.lead_ticks > 0) {
            events.push_back({0, -1, midi::set_tempo(0, midi::tempo_from_bpm(li->bpm))});
            events.push_back({0, 0, midi::time_signature(0, li->num, li->den)});
        }
    }

    // Bar events begin after the lead-in, so bar 0's first tick lines up with its fitted time.
    std::int64_t tick = out.lead_ticks;
    std::optional<TimeSig> last;
    for (std::size_t b = 0; b < bpms.size(); ++b) {
        const TimeSig ts = data.time_sig[b];
        events.push_back({tick, 0, midi::set_tempo(0, midi::tempo_from_bpm(bpms[b]))});
        // A meter is written only when it changes. Rank 1 places it after that bar's tempo at the
        // same tick.
        if (!last || *last != ts) {
            events.push_back({tick, 1, midi::time_signature(0, ts.first, ts.second)});
            last = ts;
        }
        tick += bar_ticks(ts, ticks_per_beat);
    }
    // The track-name event is passed as the head, so it stays first in the track.
    out.track = to_track(std::move(events), std::move(out.track));
    return out;
}

midi::Track notes_to_midi_track(const std::vector<NoteEvent>& notes, int velocity) {
    std::vector<Placed> events;
    events.reserve(notes.size() * 2);
    for (const NoteEvent& n : notes) {
        if (n.duration <= 0) continue;
        // Note-offs have rank 0 and note-ons rank 1. When one note of a pitch ends as the next
        // starts, the off comes first, so the new note is not cut at once.
        events.push_back({n.start, 1, midi::note_on(0, 0, n.pitch, velocity)});
        events.push_back({n.start + n.duration, 0, midi::note_off(0, 0, n.pitch, 0)});
    }
    return to_track(std::move(events));
}

midi::Track _fix_note_events(const midi::Track& track, int ticks_per_beat) {
    // With 480 ticks per beat, cap is 480 (a quarter note) and cut is 120 (a sixteenth).
    const std::int64_t cap =
        platform::round_int_half_even(ticks_per_beat * EXPORT_MAX_NOTE_TICKS_PER_BEAT);
    const std::int64_t cut =
        platform::round_int_half_even(ticks_per_beat * EXPORT_NOTE_TICKS_CAP_FRACTION);
    std::vector<Placed> events;
    events.reserve(track.size());
    // Each pitch keeps a queue of open note-on ticks, so overlapping notes of the same pitch are
    // paired first in, first out.
    std::map<int, std::deque<std::int64_t>> open;  // note number -> ticks of open note-ons
    std::optional<std::int64_t> end_tick;
    std::int64_t tick = 0;
    for (const midi::Event& e : track) {
        // Deltas are summed into absolute ticks. Events after the end-of-track marker are dropped.
        tick += e.delta;
        if (e.is_meta(midi::META_END_OF_TRACK)) {
            end_tick = tick;
            break;
        }
        if (e.is_note_on()) {
            midi::Event on = e;
            // This overwrites the velocity byte of the copied note-on.
            on.data[1] = static_cast<std::uint8_t>(EXPORT_VELOCITY);
            open[e.note()].push_back(tick);
            events.push_back({tick, 2, std::move(on)});
        } else if (e.is_note_off()) {
            std::int64_t at = tick;
            auto it = open.find(e.note());
            if (it != open.end() && !it->second.empty()) {
                const std::int64_t on_tick = it->second.front();
                it->second.pop_front();
                // For example, at 480 ticks per beat a note-on at 0 with its off at 1000 lasts
                // more than 480, so the off moves to 120. A note-off with no open note-on keeps
                // its tick.
                if (tick - on_tick > cap) at = on_tick + cut;
            }
            // The event's stored delta is ignored here, because to_track recomputes it from the
            // placed tick.
            events.push_back({at, 0, e});
        } else {
            events.push_back({tick, 1, e});
        }
    }
    midi::Track out = to_track(std::move(events));
    // The end marker is put back at its original tick, measured from the last kept event. Moved
    // note-offs only go earlier, so the gap is normally non-negative, and the max clamps it
    // otherwise.
    if (end_tick) {
        std::int64_t last = 0;
        for (const midi::Event& e : out)
            last += e.delta;
        out.push_back(midi::end_of_track(delta_of(std::max<std::int64_t>(0, *end_tick - last))));
    }
    return out;
}

void export_track_midi(const std::vector<double>& confirmed, const SongData& data,
                       const std::filesystem::path& gp_path, int track_index,
                       std::string_view track_name, const std::filesystem::path& out_path,
                       const TrackExportOptions& options, const LogSink& log) {
    const int tpb = options.ticks_per_beat;
    TempoTrack tempo =
        build_tempo_track(confirmed, data, tpb, track_name, options.anchor_bars, options.lead_in);
    std::vector<NoteEvent> notes = extract_track_notes(
        gp_path, track_index, tpb, options.drum_pitch_mode, options.note_overrides);

    // The trim is in ticks. Notes starting before it are dropped, and the rest shift earlier by
    // it, so bar 0 is shortened from its start.
    const std::int64_t trim = platform::round_int_half_even(options.trim_quarters * tpb);
    if (trim > 0) {
        std::vector<NoteEvent> kept;
        kept.reserve(notes.size());
        for (const NoteEvent& n : notes) {
            if (n.start >= trim) kept.push_back({n.start - trim, n.duration, n.pitch});
        }
        const std::size_t dropped = notes.size() - kept.size();
        if (dropped > 0) {
            write_log(log, "[export] " + std::string(track_name) + ": " + std::to_string(dropped) +
                               " nota(s) en la parte recortada del compas 1, descartadas");
        }
        notes = std::move(kept);
    }

    midi::Track note_track;
    // Failures are rethrown with the score path and track index, so the bad note can be traced to
    // its source.
    try {
        note_track = notes_to_midi_track(notes, EXPORT_VELOCITY);
    } catch (const ValueError& e) {
        throw ValueError(gp_path.string() + ", track " + std::to_string(track_index) + ": " +
                         e.what());
    }
    // Notes are delayed by the lead-in, so they start together with bar 0 in the tempo track.
    delay_first_event(note_track, tempo.lead_ticks);

    midi::MidiFile file;
    file.format = 1;
    file.ticks_per_beat = tpb;
    file.tracks.push_back(std::move(tempo.track));
    file.tracks.push_back(std::move(note_track));
    midi::write_midi_file(file, out_path);
    write_log(log, "");
    write_log(log, "wrote " + out_path.string());
}

void export_midi_with_our_tempo(const std::vector<double>& confirmed, const SongData& data,
                                const std::filesystem::path& reference_midi_path,
                                const std::filesystem::path& out_path,
                                const std::vector<int>& anchor_bars, const LogSink& log) {
    midi::MidiFile ref = midi::read_midi_file(reference_midi_path);
    const int tpb = ref.ticks_per_beat;
    // The tempo track takes the name of the reference's first track, or "auto-synced" if that name
    // is empty or the file has no tracks.
    std::string name = ref.tracks.empty() ? "" : midi::track_name_of(ref.tracks.front());
    if (name.empty()) name = "auto-synced";
    TempoTrack tempo = build_tempo_track(confirmed, data, tpb, name, anchor_bars, LegacyLeadIn{});

    std::vector<const midi::Track*> rest;
    std::vector<const midi::Track*> drums;
    // The reference's first track is skipped, because the new tempo track replaces it.
    for (std::size_t t = 1; t < ref.tracks.size(); ++t) {
        rest.push_back(&ref.tracks[t]);
        if (lower(midi::track_name_of(ref.tracks[t])).find("drum") != std::string::npos)
            drums.push_back(&ref.tracks[t]);
    }
    // Drum-named tracks are kept alone only when they are some but not all of the tracks. When
    // none or all are drum-named, every track after the first is kept.
    if (!drums.empty() && drums.size() < rest.size()) rest = drums;

    midi::MidiFile file;
    file.format = 1;
    file.ticks_per_beat = tpb;
    file.tracks.push_back(std::move(tempo.track));
    for (const midi::Track* t : rest) {
        midi::Track fixed = _fix_note_events(*t, tpb);
        // Each corrected track gets the same lead-in delay as the note track on the score path.
        delay_first_event(fixed, tempo.lead_ticks);
        file.tracks.push_back(std::move(fixed));
    }
    midi::write_midi_file(file, out_path);
    write_log(log, "");
    write_log(log, "wrote " + out_path.string());
}

}  // namespace align_test
