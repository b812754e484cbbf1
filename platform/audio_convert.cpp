/*
 * Converts one audio file to another format through libsndfile, streaming frames in fixed blocks
 * instead of loading the file. Each public function opens the source with open_read, picks an
 * output format and passes the handle to copy_frames. copy_frames creates the target at the
 * source's rate and channel count. It then copies as floats or as ints, depending on the source
 * subtype.
 */
#include "platform/audio_convert.h"

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {

namespace {

using File = std::unique_ptr<SNDFILE, decltype(&sf_close)>;

File open_read(const std::filesystem::path& path, SF_INFO& info) {
    // Zeroed before sf_open, which fills it with the source's rate, channels, format and frame
    // count.
    info = SF_INFO{};
    File file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    if (!file) {
        throw FormatError("cannot read audio file " + path.string() + ": " + sf_strerror(nullptr));
    }
    return file;
}

template <typename Sample, typename Read, typename Write>
void copy_blocks(SNDFILE* in, SNDFILE* out, int channels, const std::filesystem::path& target,
                 Read read, Write write) {
    const sf_count_t frames_per_block = 16384;
    // One block holds frames_per_block interleaved frames, so 16384 stereo frames need 32768
    // samples.
    std::vector<Sample> block(static_cast<std::size_t>(frames_per_block * channels));
    while (true) {
        sf_count_t got = read(in, block.data(), frames_per_block);
        if (got < 0) throw FormatError("cannot read audio block");
        // A read of zero frames marks the end. A short final block is written with its own count
        // got.
        if (got == 0) break;
        if (write(out, block.data(), got) != got) {
            throw FormatError("cannot write audio file " + target.string() + ": " +
                              sf_strerror(out));
        }
    }
}

void copy_frames(SNDFILE* in, const SF_INFO& in_info, const std::filesystem::path& target,
                 int format) {
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = in_info.channels;
    out_info.format = format;
    File out(sf_open(target.c_str(), SFM_WRITE, &out_info), sf_close);
    if (!out) {
        throw FormatError("cannot write audio file " + target.string() + ": " +
                          sf_strerror(nullptr));
    }
    // With clipping on, out-of-range float samples saturate at full scale when stored as integer
    // PCM instead of wrapping around.
    sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const int subtype = in_info.format & SF_FORMAT_SUBMASK;
    // Float and double sources are copied through float buffers; every other subtype goes through
    // int buffers.
    const bool floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    if (floating) {
        copy_blocks<float>(in, out.get(), in_info.channels, target, sf_readf_float,
                           sf_writef_float);
    } else {
        // Integers keep every bit of 16- and 24-bit samples.
        copy_blocks<int>(in, out.get(), in_info.channels, target, sf_readf_int, sf_writef_int);
    }
    // Catches any error left on the output handle that the per-block count check did not raise.
    if (sf_error(out.get()) != SF_ERR_NO_ERROR) {
        throw FormatError("cannot write audio file " + target.string());
    }
}

}  // namespace

void convert_to_flac16(const std::filesystem::path& source, const std::filesystem::path& target) {
    SF_INFO info;
    File in = open_read(source, info);
    copy_frames(in.get(), info, target, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}

void convert_to_wav(const std::filesystem::path& source, const std::filesystem::path& target) {
    SF_INFO info;
    File in = open_read(source, info);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    // A 24-bit source stays 24-bit; 8-bit, 32-bit, float or any other subtype becomes 16-bit.
    const int kept = subtype == SF_FORMAT_PCM_24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16;
    copy_frames(in.get(), info, target, SF_FORMAT_WAV | kept);
}

}  // namespace platform
