// Audio rendering through FluidSynth.
//
// Every note is rendered on its own, starting on the first sample of a fresh synth block, and
// added into its part's buffer at its exact sample: timing is sample-accurate whatever the
// synth's block size. Reverb and chorus are off and nothing is shared between parts, so a sum of
// parts equals rendering them together; the hi-hat choke is applied by hand (a closed hat fades
// out a ringing open one). Renders of the same preset, key, velocity and length are made once.
//
// Parts are rendered on a few threads, each with its own synth; the result does not depend on
// the thread count. FluidSynth keeps process-wide state that its constructors, sound-font and
// preset loading and destructors touch without locking (the default modulators are filled in by
// whichever synth is created first, while a second one may already be copying them), so those
// calls are serialised; rendering itself runs in parallel. Buffers are then scaled by one gain and
// rounded to 16 bits, and every stem and the mix are integer sums of those rounded parts, so
// drums.wav equals the sum of its components and the mix the sum of the stems, sample for sample.
#include <fluidsynth.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tools/studio_lib/rng.h"
#include "tools/studio_lib/studio.h"

namespace studio {

namespace {

constexpr int BLOCK = 64;
constexpr int DRUM_CHANNEL = 9;
constexpr int MELODIC_CHANNEL = 0;
constexpr std::int64_t DRUM_HOLD = SAMPLE_RATE * 5 / 2;
constexpr std::int64_t RELEASE_TAIL = SAMPLE_RATE * 3 / 2;
constexpr std::uint64_t STREAM_NOISE = 21;
constexpr double CHOKE_FADE = SAMPLE_RATE / 100.0;  // 10 ms

// Some samples open with a few milliseconds of near-silence; a note's time is when its sound
// begins, so everything before the first sample above -60 dB of the note's peak is dropped.
void trim_lead_in(std::vector<float>& x) {
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::abs(v));
    auto first =
        std::find_if(x.begin(), x.end(), [&](float v) { return std::abs(v) >= 1e-3f * peak; });
    x.erase(x.begin(), first);
}

// Held around every FluidSynth call that reaches process-wide state: creating and deleting
// settings and synths, loading the sound font and selecting a preset (which loads its samples).
std::mutex& fluidsynth_lock() {
    static std::mutex lock;
    return lock;
}

class Synth {
  public:
    explicit Synth(const std::string& soundfont) {
        std::lock_guard<std::mutex> lock(fluidsynth_lock());
        settings_ = new_fluid_settings();
        fluid_settings_setnum(settings_, "synth.sample-rate", SAMPLE_RATE);
        fluid_settings_setint(settings_, "synth.reverb.active", 0);
        fluid_settings_setint(settings_, "synth.chorus.active", 0);
        fluid_settings_setint(settings_, "synth.threadsafe-api", 0);
        fluid_settings_setint(settings_, "synth.cpu-cores", 1);
        fluid_settings_setint(settings_, "synth.polyphony", 256);
        fluid_settings_setnum(settings_, "synth.gain", 0.5);
        // Load only the samples of the presets a part selects, and do not pin them in memory.
        fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
        fluid_settings_setint(settings_, "synth.lock-memory", 0);
        synth_ = new_fluid_synth(settings_);
        if (synth_ == nullptr) throw std::runtime_error("cannot create a FluidSynth synth");
        sfont_ = fluid_synth_sfload(synth_, soundfont.c_str(), 0);
        if (sfont_ == FLUID_FAILED) {
            delete_fluid_synth(synth_);
            delete_fluid_settings(settings_);
            throw std::runtime_error("cannot load sound font " + soundfont);
        }
    }
    ~Synth() {
        std::lock_guard<std::mutex> lock(fluidsynth_lock());
        delete_fluid_synth(synth_);
        delete_fluid_settings(settings_);
    }
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    void select(int channel, int bank, int preset) {
        std::lock_guard<std::mutex> lock(fluidsynth_lock());
        fluid_synth_program_select(synth_, channel, sfont_, bank, preset);
    }

    // One note from silence: held `hold` samples, then released until silent (at most
    // RELEASE_TAIL more). Sample 0 of the result is the note-on.
    std::vector<float> note(int channel, int key, int velocity, std::int64_t hold) {
        fluid_synth_all_sounds_off(synth_, -1);
        render_blocks(1);  // let the stopped voices go
        out_.clear();
        fluid_synth_noteon(synth_, channel, key, velocity);
        std::int64_t blocks = std::max<std::int64_t>(1, (hold + BLOCK - 1) / BLOCK);
        for (std::int64_t b = 0; b < blocks && fluid_synth_get_active_voice_count(synth_) > 0;
             b += 16)
            append_blocks(static_cast<int>(std::min<std::int64_t>(16, blocks - b)));
        fluid_synth_noteoff(synth_, channel, key);
        for (std::int64_t b = 0;
             b < RELEASE_TAIL / BLOCK && fluid_synth_get_active_voice_count(synth_) > 0; b += 16)
            append_blocks(16);
        while (!out_.empty() && std::abs(out_.back()) < 1e-7f)
            out_.pop_back();
        trim_lead_in(out_);
        return out_;
    }

  private:
    void render_blocks(int n) {
        left_.resize(static_cast<std::size_t>(n * BLOCK));
        right_.resize(left_.size());
        fluid_synth_write_float(synth_, n * BLOCK, left_.data(), 0, 1, right_.data(), 0, 1);
    }
    void append_blocks(int n) {
        render_blocks(n);
        for (std::size_t i = 0; i < left_.size(); ++i)
            out_.push_back(0.5f * (left_[i] + right_[i]));
    }

    fluid_settings_t* settings_ = nullptr;
    fluid_synth_t* synth_ = nullptr;
    int sfont_ = -1;
    std::vector<float> left_, right_, out_;
};

void quiet_fluidsynth_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, nullptr, nullptr);
    });
}

// One part: notes on one preset, mixed into one buffer.
struct PartJob {
    int channel = MELODIC_CHANNEL;
    int bank = 0;
    int preset = 0;
    std::vector<NoteEvent> notes;  // length is the hold time
    float level = 1.0f;            // the part's level in the mix
    std::vector<float> out;
};

bool is_open_hat(const PartJob& job, int key) {
    return job.channel == DRUM_CHANNEL && key == 46;
}
bool closes_hat(const PartJob& job, int key) {
    return job.channel == DRUM_CHANNEL && (key == 42 || key == 44);
}

// A closed or pedal hi-hat chokes a ringing open one: the open hat fades out over CHOKE_FADE
// samples from the closing hit.
void choke(PartJob& job, std::int64_t open_at, const std::vector<float>& open, std::int64_t at) {
    const auto n = static_cast<std::int64_t>(job.out.size());
    std::int64_t end = std::min<std::int64_t>(n, open_at + static_cast<std::int64_t>(open.size()));
    for (std::int64_t i = std::max(at, open_at); i < end; ++i) {
        double kept = std::max(0.0, 1.0 - static_cast<double>(i - at) / CHOKE_FADE);
        job.out[static_cast<std::size_t>(i)] -= static_cast<float>(
            (1.0 - kept) * job.level * open[static_cast<std::size_t>(i - open_at)]);
    }
}

void render_part(Synth& synth, PartJob& job, std::int64_t length) {
    job.out.assign(static_cast<std::size_t>(length), 0.0f);
    synth.select(job.channel, job.bank, job.preset);
    std::map<std::tuple<int, int, std::int64_t>, std::vector<float>> cache;
    const std::vector<float>* open_hat = nullptr;
    std::int64_t open_at = 0;
    for (const NoteEvent& n : job.notes) {
        std::int64_t hold = (n.length + BLOCK - 1) / BLOCK * BLOCK;
        auto key = std::make_tuple(n.key, n.velocity, hold);
        auto it = cache.find(key);
        if (it == cache.end())
            it = cache.emplace(key, synth.note(job.channel, n.key, n.velocity, hold)).first;
        const std::vector<float>& buf = it->second;
        if (open_hat != nullptr && closes_hat(job, n.key)) {
            choke(job, open_at, *open_hat, n.sample);
            open_hat = nullptr;
        }
        if (is_open_hat(job, n.key)) {
            open_hat = &buf;
            open_at = n.sample;
        }
        std::int64_t end =
            std::min<std::int64_t>(length, n.sample + static_cast<std::int64_t>(buf.size()));
        for (std::int64_t i = n.sample; i < end; ++i)
            job.out[static_cast<std::size_t>(i)] +=
                job.level * buf[static_cast<std::size_t>(i - n.sample)];
    }
}

std::vector<std::int16_t> quantise(const std::vector<float>& x, double gain) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            std::clamp<long>(std::lround(x[i] * gain * 32767.0), -32768, 32767));
    return out;
}

std::vector<std::int16_t> sum(const std::vector<const std::vector<std::int16_t>*>& parts,
                              std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        int s = 0;
        for (const auto* p : parts)
            s += (*p)[i];
        out[i] = static_cast<std::int16_t>(std::clamp(s, -32768, 32767));
    }
    return out;
}

}  // namespace

RenderedSong render_performance(const SongPlan& plan, const Performance& perf) {
    quiet_fluidsynth_logs();
    const std::int64_t length = perf.length;
    const auto n = static_cast<std::size_t>(length);

    // Jobs: the four drum components, then bass, keys, guitar and lead.
    std::vector<PartJob> jobs(8);
    for (std::size_t c = 0; c < 4; ++c) {
        jobs[c].channel = DRUM_CHANNEL;
        jobs[c].bank = 128;
        jobs[c].preset = plan.programs.kit;
        jobs[c].level = 2.0f;
    }
    for (const Hit& h : perf.hits)
        jobs[static_cast<std::size_t>(component_of(h.midi))].notes.push_back(
            {h.sample, DRUM_HOLD, h.midi, h.velocity});
    const std::vector<NoteEvent>* melodic[4] = {&perf.bass, &perf.keys, &perf.guitar, &perf.lead};
    const int presets[4] = {plan.programs.bass, plan.programs.keys, plan.programs.guitar,
                            plan.programs.lead};
    // Drums up front, keys and guitar behind the bass and the lead, as in a band mix.
    const float levels[4] = {1.0f, 0.45f, 0.5f, 1.3f};
    for (std::size_t k = 0; k < 4; ++k) {
        jobs[4 + k].preset = presets[k];
        jobs[4 + k].level = levels[k];
        jobs[4 + k].notes = *melodic[k];
    }

    std::atomic<std::size_t> next{0};
    std::mutex error_lock;
    std::string error;
    auto worker = [&] {
        try {
            // A fresh synth per part: a synth carries state from note to note, and a part must
            // not depend on which parts the same thread rendered before it.
            for (std::size_t j = next++; j < jobs.size(); j = next++) {
                Synth synth(plan.options.soundfont);
                render_part(synth, jobs[j], length);
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(error_lock);
            error = e.what();
            next = jobs.size();
        }
    };
    int n_threads = std::clamp(plan.options.threads, 1, 8);
    std::vector<std::thread> threads;
    for (int t = 1; t < n_threads; ++t)
        threads.emplace_back(worker);
    worker();
    for (auto& t : threads)
        t.join();
    if (!error.empty()) throw std::runtime_error(error);

    // other = keys + guitar, as floats, before rounding.
    std::vector<float> other = std::move(jobs[5].out);
    for (std::size_t i = 0; i < n; ++i)
        other[i] += jobs[6].out[i];
    const std::vector<float>* leaves[7] = {&jobs[0].out, &jobs[1].out, &jobs[2].out, &jobs[3].out,
                                           &jobs[4].out, &other,       &jobs[7].out};
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (const auto* leaf : leaves)
            s += (*leaf)[i];
        peak = std::max(peak, std::abs(s));
    }
    double gain = peak > 0 ? 0.7 / peak : 1.0;

    RenderedSong song;
    song.kick = quantise(*leaves[0], gain);
    song.snare = quantise(*leaves[1], gain);
    song.cymbals = quantise(*leaves[2], gain);
    song.toms = quantise(*leaves[3], gain);
    song.bass = quantise(*leaves[4], gain);
    song.other = quantise(*leaves[5], gain);
    song.vocals = quantise(*leaves[6], gain);
    song.drums = sum({&song.kick, &song.snare, &song.cymbals, &song.toms}, n);
    song.mix = sum({&song.drums, &song.bass, &song.other, &song.vocals}, n);

    if (plan.options.bleed > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            long rest = static_cast<long>(song.bass[i]) + song.other[i] + song.vocals[i];
            long v = song.drums[i] + std::lround(plan.options.bleed * static_cast<double>(rest));
            song.drums[i] = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
        }
    }
    if (plan.options.noise_db) {
        Rng rng(song_seed(plan.options.seed, plan.options.scenario), STREAM_NOISE);
        double rms = std::pow(10.0, *plan.options.noise_db / 20.0) * 32767.0;
        for (std::size_t i = 0; i < n; ++i) {
            long v = song.mix[i] + std::lround(rms * rng.normal());
            song.mix[i] = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
        }
    }
    return song;
}

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::filesystem::create_directories(path.parent_path());
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    sf_count_t written = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    if (written != static_cast<sf_count_t>(samples.size()))
        throw std::runtime_error("short write to " + path.string());
}

}  // namespace studio
