// Audio reading, writing and resampling.
//
// Tolerances:
// | quantity                            | tolerance       | reason                                |
// |-------------------------------------|-----------------|---------------------------------------|
// | float32 WAV round trip              | exact           | no conversion                         |
// | 16-bit PCM round trip               | 1 / 32768       | one quantisation step                 |
// | resampled sine vs ideal, interior   | 1e-3 absolute   | high-quality pass band ripple/aliasing|
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include "platform/audio_io.h"
#include "platform/errors.h"

namespace {

namespace fs = std::filesystem;

// Tests the platform audio layer through its public calls: WAV writing in float and PCM encodings,
// mono reading that averages channels and scales PCM to unit range, a block reader with random or
// in-order access, and resampling checked against libsoxr's one-shot call. The AudioIo fixture
// gives each file-based test its own temporary folder, made in SetUp and removed in TearDown, so
// files from one test never meet another's. The sine helper builds the test tones, and
// write_sndfile writes FLAC and Ogg through libsndfile directly so the reader can be tried on
// formats write_wav does not make.
class AudioIo : public testing::Test {
  protected:
    void SetUp() override {
        // The name joins gtest's random seed with the current test's name, so no two tests of one
        // run share a folder.
        dir_ = fs::temp_directory_path() /
               ("quenfold_audio_io_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // TearDown also runs after a failed assertion, so written files are removed either way.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const char* name) const { return dir_ / name; }

    fs::path dir_;
};

// Sample i is amplitude·sin(2π·f·i/rate), starting at phase 0; e.g. 1000 Hz at 22050 Hz repeats
// every 22.05 samples.
std::vector<float> sine(double freq_hz, int rate_hz, std::size_t n, double amplitude = 0.5) {
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<float>(amplitude *
                                  std::sin(2 * std::numbers::pi * freq_hz * double(i) / rate_hz));
    }
    return y;
}

TEST_F(AudioIo, FloatWavRoundTripsExactlyAtItsRate) {
    const auto y = sine(440.0, 48000, 1000);
    // No encoding is given here, so the comparison below is exact equality, not a tolerance.
    platform::write_wav(path("a.wav"), y, 48000);
    const platform::MonoAudio audio = platform::read_audio_mono(path("a.wav"));
    EXPECT_EQ(audio.sample_rate_hz, 48000);
    EXPECT_EQ(audio.samples, y);
}

TEST_F(AudioIo, StereoPcmIsAveragedAndScaledToUnitRange) {
    // Interleaved L/R: left 0.5, right -0.25; the mono mix is 0.125. Full-scale negative PCM
    // reads back as exactly -1.
    std::vector<float> stereo;
    for (int i = 0; i < 100; ++i)
        stereo.insert(stereo.end(), {0.5f, -0.25f});
    // One extra frame at full-scale negative, so 101 frames in all.
    stereo.insert(stereo.end(), {-1.0f, -1.0f});
    platform::write_wav(path("s.wav"), stereo, 44100, platform::WavEncoding::pcm16, 2);
    const platform::MonoAudio audio = platform::read_audio_mono(path("s.wav"));
    // 202 interleaved values over 2 channels give 101 mono samples.
    ASSERT_EQ(audio.samples.size(), 101u);
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_NEAR(audio.samples[i], 0.125f, 1.0 / 32768) << i;
    EXPECT_EQ(audio.samples.back(), -1.0f);
    // Three values cannot fill whole two-channel frames, so writing them must throw.
    EXPECT_THROW(platform::write_wav(path("bad.wav"), std::vector<float>(3), 44100,
                                     platform::WavEncoding::pcm16, 2),
                 platform::ValueError);
}

TEST_F(AudioIo, EmptyFileGivesEmptySignalWithItsRate) {
    // An empty signal still writes a header, which keeps the rate read back below.
    platform::write_wav(path("empty.wav"), {}, 22050, platform::WavEncoding::pcm24);
    const platform::MonoAudio audio = platform::read_audio_mono(path("empty.wav"));
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.sample_rate_hz, 22050);
}

TEST_F(AudioIo, UnreadableInputNamesTheFile) {
    { std::ofstream(path("notes.wav")) << "this is not audio at all, just some text\n"; }
    // One file exists but is not audio, the other does not exist; both must throw FormatError
    // naming the path.
    for (const fs::path& p : {path("notes.wav"), path("missing.flac")}) {
        try {
            platform::read_audio_mono(p);
            ADD_FAILURE() << "no error for " << p;
        } catch (const platform::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
        }
    }
}

TEST_F(AudioIo, BlockReadsAnywhereGiveTheWholeReadsSamples) {
    // Stereo 16-bit and mono float files; blocks read backwards, overlapping and across the
    // reader's own read size must give the very samples of one whole read.
    std::vector<float> stereo;
    // Different curves per channel make a wrong mix, channel swap or offset show up.
    for (std::size_t i = 0; i < 20000; ++i) {
        stereo.push_back(static_cast<float>(std::sin(0.01 * double(i))) * 0.7f);
        stereo.push_back(static_cast<float>(std::cos(0.003 * double(i))) * -0.4f);
    }
    platform::write_wav(path("s.wav"), stereo, 44100, platform::WavEncoding::pcm16, 2);
    platform::write_wav(path("m.wav"), sine(440.0, 48000, 9000), 48000);
    for (const char* name : {"s.wav", "m.wav"}) {
        const platform::MonoAudio whole = platform::read_audio_mono(path(name));
        platform::MonoAudioReader reader(path(name));
        EXPECT_TRUE(reader.random_access());
        EXPECT_EQ(reader.size(), whole.samples.size());
        EXPECT_EQ(reader.sample_rate_hz(), whole.sample_rate_hz);
        const std::size_t n = whole.samples.size();
        // A tail block, blocks from the start and middle that overlap one another, the last sample
        // alone, the whole file and an empty read; for m.wav with n = 9000 the first block starts
        // at 4000.
        const std::pair<std::size_t, std::size_t> ranges[] = {
            {n - 5000, 5000}, {0, 4097}, {4000, 100}, {100, 8000}, {n - 1, 1}, {0, n}, {7, 0}};
        for (auto [start, len] : ranges) {
            std::vector<float> got(len);
            reader.read(start, got);
            EXPECT_TRUE(std::equal(got.begin(), got.end(),
                                   whole.samples.begin() + static_cast<long>(start)))
                << name << " at " << start;
        }
        std::vector<float> past(2);
        // Two samples from n − 1 would run one past the end.
        EXPECT_THROW(reader.read(n - 1, past), platform::ValueError) << name;
    }
    EXPECT_THROW(platform::MonoAudioReader(path("missing.wav")), platform::FormatError);
}

// Writes a mono file through libsndfile in any format it supports.
void write_sndfile(const fs::path& p, const std::vector<float>& y, int rate, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* out = sf_open(p.c_str(), SFM_WRITE, &info);
    // sf_strerror(nullptr) reports the error of the failed sf_open; the ASSERT returns only from
    // this helper.
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    sf_writef_float(out, y.data(), static_cast<sf_count_t>(y.size()));
    sf_close(out);
}

TEST_F(AudioIo, LosslessFilesReadAnywhereCompressedOnesOnlyInOrder) {
    const auto y = sine(440.0, 44100, 12000);
    write_sndfile(path("a.flac"), y, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_sndfile(path("a.ogg"), y, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);

    const platform::MonoAudio flac = platform::read_audio_mono(path("a.flac"));
    platform::MonoAudioReader lossless(path("a.flac"));
    ASSERT_TRUE(lossless.random_access());
    std::vector<float> block(3000);
    // Starting at 9000 and then going back to 10 proves seeking; 9000 + 3000 ends exactly at the
    // 12000th sample.
    for (std::size_t start : {9000u, 10u, 5000u}) {
        lossless.read(start, block);
        EXPECT_TRUE(
            std::equal(block.begin(), block.end(), flac.samples.begin() + static_cast<long>(start)))
            << start;
    }

    const platform::MonoAudio ogg = platform::read_audio_mono(path("a.ogg"));
    platform::MonoAudioReader compressed(path("a.ogg"));
    // Ogg Vorbis is read only forward: each read must continue where the last one stopped.
    EXPECT_FALSE(compressed.random_access());
    compressed.read(0, block);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), ogg.samples.begin()));
    compressed.read(3000, block);  // the next samples in order
    EXPECT_TRUE(std::equal(block.begin(), block.end(), ogg.samples.begin() + 3000));
    // Going back to the start after reading on is refused.
    EXPECT_THROW(compressed.read(0, block), platform::ValueError);
}

TEST(Resample, LengthIsCeilingOfScaledCount) {
    struct Case {
        std::size_t n;
        int from_hz, to_hz;
        std::size_t want;
    };
    // Length is ceil(n·to/from): 44101·22050/44100 = 22050.5 gives 22051, and 1001·22050/48000 ≈
    // 459.8 gives 460; an empty input stays empty.
    const Case cases[] = {{44100, 44100, 22050, 22050}, {44101, 44100, 22050, 22051},
                          {48000, 48000, 22050, 22050}, {1001, 48000, 22050, 460},
                          {10, 22050, 44100, 20},       {0, 44100, 22050, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::resample(std::vector<float>(c.n, 0.1f), c.from_hz, c.to_hz).size(),
                  c.want)
            << c.n << " at " << c.from_hz << " -> " << c.to_hz;
    }
    // A source rate of zero cannot be scaled from.
    EXPECT_THROW(platform::resample(std::vector<float>(10), 0, 22050), platform::ValueError);
}

TEST(Resample, SineKeepsAmplitudeAndPhase) {
    // A 1 kHz tone resampled from 44.1 and 48 kHz to 22.05 kHz matches the tone sampled there
    // directly: no delay and no gain change away from the edges.
    for (int from_hz : {44100, 48000}) {
        // One second of tone at each source rate.
        const auto in = sine(1000.0, from_hz, static_cast<std::size_t>(from_hz));
        const auto out = platform::resample(in, from_hz, 22050);
        const auto want = sine(1000.0, 22050, out.size());
        double worst = 0.0;
        // The first and last 2000 output samples are skipped, where the filter runs over the
        // signal's edges.
        for (std::size_t i = 2000; i + 2000 < out.size(); ++i) {
            worst = std::max(worst, double(std::abs(out[i] - want[i])));
        }
        EXPECT_LT(worst, 1e-3) << from_hz;
    }
    const auto same = sine(100.0, 22050, 50);
    // Equal rates give back the input bit for bit.
    EXPECT_EQ(platform::resample(same, 22050, 22050), same);
}

// Streaming through the resampler block by block gives exactly the samples of one call on the
// whole signal (the resampler's one-shot entry point), for long and short signals.
TEST(Resample, StreamedEqualsOneShotBitForBit) {
    struct Case {
        std::size_t n;
        int from_hz, to_hz;
    };
    // Long and short inputs, odd lengths, tiny integer rates (2 → 1, 8 → 1), a 7-sample signal and
    // upsampling.
    const Case cases[] = {{300007, 44100, 22050}, {200000, 48000, 22050}, {250001, 2, 1},
                          {100000, 8, 1},         {1000, 44100, 22050},   {7, 2, 1},
                          {70000, 22050, 44100}};
    for (const Case& c : cases) {
        std::vector<float> in(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            in[i] = float(0.5 * std::sin(0.01 * double(i)) + 0.2 * std::sin(0.37 * double(i)));
        const auto got = platform::resample(in, c.from_hz, c.to_hz);
        // 64 spare slots keep soxr_oneshot from being cut short by the output size; the vector is
        // trimmed to the streamed length afterwards.
        std::vector<float> want(got.size() + 64, 0.0f);
        // Float32 interleaved in and out with HQ quality and no flags: the streamed result must
        // match this exact setup.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        std::size_t done_in = 0, done_out = 0;
        ASSERT_EQ(soxr_oneshot(c.from_hz, c.to_hz, 1, in.data(), in.size(), &done_in, want.data(),
                               want.size(), &done_out, &io, &quality, nullptr),
                  nullptr);
        want.resize(got.size(), 0.0f);
        EXPECT_EQ(got, want) << c.n << " at " << c.from_hz << " -> " << c.to_hz;
    }
}

TEST_F(AudioIo, LoadResamplesOnlyWhenTheRateDiffers) {
    const auto y = sine(1000.0, 44100, 4410);
    platform::write_wav(path("t.wav"), y, 44100);
    const auto at_22050 = platform::load_audio_mono(path("t.wav"), 22050);
    EXPECT_EQ(at_22050.sample_rate_hz, 22050);
    // 4410 samples at 44100 Hz become 2205 at 22050 Hz, as the ceiling rule gives.
    EXPECT_EQ(at_22050.samples.size(), 2205u);
    const auto native = platform::load_audio_mono(path("t.wav"), 44100);
    // At the file's own rate the samples come back unchanged.
    EXPECT_EQ(native.samples, y);
}

}  // namespace
