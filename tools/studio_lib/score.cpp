// The plan's written bars as a Guitar Pro score, through the test kit's score builder.
//
// Every part is written on its 16th grid with plain note values only (whole to sixteenth, no
// dots or tuplets), so the reader's plain-value positions are exactly the grid positions the
// performance plays. Longer melodic notes are split into tied pieces; drum notes are followed by
// rests.
#include "tools/studio_lib/studio.h"

namespace studio {

namespace {

const char* note_value(int steps) {
    switch (steps) {
        case 16:
            return "Whole";
        case 8:
            return "Half";
        case 4:
            return "Quarter";
        case 2:
            return "Eighth";
        default:
            return "16th";
    }
}

// Lengths (in steps) of the plain values that make up `steps`, largest first.
std::vector<int> pieces(int steps) {
    std::vector<int> out;
    for (int v = 16; v >= 1; v /= 2)
        while (steps >= v) {
            out.push_back(v);
            steps -= v;
        }
    return out;
}

void add_rests(std::vector<testkit::Beat>& beats, int steps) {
    for (int p : pieces(steps))
        beats.push_back(testkit::Beat{note_value(p), {}});
}

std::vector<testkit::Beat> grid_beats(const std::vector<GridEvent>& events, int bar_steps,
                                      bool tie_long_notes) {
    std::vector<testkit::Beat> beats;
    int cursor = 0;
    for (const GridEvent& e : events) {
        add_rests(beats, e.step - cursor);
        std::vector<int> parts = pieces(e.length);
        for (std::size_t k = 0; k < parts.size(); ++k) {
            testkit::Beat beat{note_value(parts[k]), {}};
            if (k == 0 || tie_long_notes) {
                for (int key : e.keys) {
                    testkit::Note n(key);
                    n.tie_destination = k > 0;
                    n.tie_origin = tie_long_notes && k + 1 < parts.size();
                    beat.notes.push_back(n);
                }
            }
            beats.push_back(std::move(beat));
        }
        cursor = e.step + e.length;
    }
    add_rests(beats, bar_steps - cursor);
    return beats;
}

}  // namespace

testkit::Score build_score(const SongPlan& plan) {
    testkit::Score score;
    if (plan.has_drum_track) score.tracks.push_back(testkit::drum_kit_track("Drums"));
    score.tracks.push_back(testkit::melodic_track("Bass", "electricBass"));
    score.tracks.push_back(testkit::melodic_track("Keys", "piano"));
    score.tracks.push_back(testkit::melodic_track("Guitar", "electricGuitar"));
    score.tracks.push_back(testkit::melodic_track("Lead", "voice"));
    score.original_tempo = plan.declared_bpm;

    double current = -1.0;
    for (std::size_t i = 0; i < plan.written.size(); ++i) {
        const PlanBar& b = plan.written[i];
        if (b.declared_bpm != current) {
            score.tempos.push_back({static_cast<int>(i), b.declared_bpm, 0.0});
            current = b.declared_bpm;
        }
        testkit::MasterBar mb;
        mb.time = std::to_string(b.num) + "/" + std::to_string(b.den);
        mb.section = b.section;
        mb.repeat_start = b.repeat_start;
        mb.repeat_end_count = b.repeat_end_count;
        mb.alternate_endings = b.endings;
        mb.targets = b.targets;
        mb.jumps = b.jumps;
        int steps = b.steps();
        if (plan.has_drum_track)
            mb.bars.push_back(testkit::drum_bar(grid_beats(b.drums, steps, false)));
        for (const auto* part : {&b.bass, &b.keys, &b.guitar, &b.lead})
            mb.bars.push_back(testkit::drum_bar(grid_beats(*part, steps, true)));
        score.master_bars.push_back(std::move(mb));
    }
    return score;
}

}  // namespace studio
