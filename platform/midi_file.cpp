/*
 * Converts between an in-memory MidiFile and Standard MIDI File bytes. Writing checks each event
 * with check_event and serialises tracks with encode_track: a variable-length delta, the status,
 * then data bytes or a length-prefixed payload. encode puts an MThd header in front, and the whole
 * file is built in a string before write_midi_file touches the disk. Reading walks the bytes with
 * Reader, a bounds-checked cursor that throws FormatError carrying the byte position, and
 * decode_track rebuilds the events, expanding running status and stopping at end-of-track. The
 * note, tempo and time-signature builders throw ValueError for out-of-range arguments when the
 * event is built.
 */
#include "platform/midi_file.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/rounding.h"

namespace platform::midi {
namespace {

// ---- Writing ---------------------------------------------------------------------------------

void put_be(std::string& out, std::uint32_t v, int bytes) {
    // Writes the low `bytes` bytes of v, most significant first; v = 6 with bytes = 4 appends 00
    // 00 00 06.
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Seven bits per byte, most significant group first, with the high bit set on every byte but the
// last. Groups are collected low to high in buf and emitted in reverse: 200 gives buf = {0x48,
// 0x81} and output 0x81 0x48, and 0 gives a single 0x00. buf holds four groups, enough for
// MAX_DELTA, which check_event enforces before every call.
void put_vlq(std::string& out, std::uint32_t v) {
    char buf[4];
    int n = 0;
    buf[n++] = static_cast<char>(v & 0x7F);
    while ((v >>= 7) != 0)
        buf[n++] = static_cast<char>(0x80 | (v & 0x7F));
    while (n > 0)
        out.push_back(buf[--n]);
}

// t and i are zero-based positions in MidiFile::tracks and in the track.
[[noreturn]] void bad_event(std::size_t track, std::size_t index, const std::string& what) {
    throw ValueError("MIDI track " + std::to_string(track) + ", event " + std::to_string(index) +
                     ": " + what);
}

// Only the high nibble counts, so 0xC5 gives 1 and 0x93 gives 2; the result means nothing for
// non-channel statuses.
int data_bytes_of(std::uint8_t status) {
    std::uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

// Rejects any event the writer cannot encode, throwing ValueError that names track t and event i.
// A channel event needs exactly data_bytes_of(status) bytes, each at most 127. A meta event needs
// a 7-bit type and a well-formed tempo or time-signature payload. Statuses below 0x80 and from
// 0xF1 to 0xFE are refused. Meta and sysex payload lengths must fit a variable-length quantity.
void check_event(const Event& e, std::size_t t, std::size_t i) {
    if (e.delta > MAX_DELTA) {
        bad_event(t, i,
                  "delta time " + std::to_string(e.delta) +
                      " does not fit a variable-length "
                      "quantity (at most " +
                      std::to_string(MAX_DELTA) + ")");
    }
    if (e.is_channel()) {
        if (e.data.size() != static_cast<std::size_t>(data_bytes_of(e.status)))
            bad_event(t, i, "channel event with " + std::to_string(e.data.size()) + " data bytes");
        for (std::uint8_t b : e.data) {
            if (b > 127) {
                bad_event(t, i,
                          (e.is_note_on() || e.is_note_off() ? "note or velocity " : "data byte ") +
                              std::to_string(b) + " outside 0-127");
            }
        }
        // Channel events have no length prefix, so the payload limit at the end applies only to
        // meta and sysex events.
        return;
    }
    if (e.status == META) {
        if (e.meta_type > 127) bad_event(t, i, "meta type above 127");
        // bad_event never returns, so tempo() and data[0] are reached only after their size check
        // has passed.
        if (e.meta_type == META_SET_TEMPO) {
            if (e.data.size() != 3) bad_event(t, i, "set-tempo event without 3 bytes");
            if (e.tempo() == 0) bad_event(t, i, "tempo of 0 microseconds per quarter note");
        }
        if (e.meta_type == META_TIME_SIGNATURE) {
            if (e.data.size() != 4) bad_event(t, i, "time-signature event without 4 bytes");
            if (e.data[0] == 0) bad_event(t, i, "time-signature numerator 0");
        }
    } else if (e.status != 0xF0 && e.status != 0xF7) {
        bad_event(t, i, "status byte " + std::to_string(e.status) + " cannot be written");
    }
    // The payload size becomes a variable-length prefix in encode_track, so it is held to the same
    // four-byte limit as delta times.
    if (e.data.size() > MAX_DELTA) bad_event(t, i, "payload too long");
}

// Builds the body in its own string because the MTrk header must give the body length first. Every
// channel event gets its full status byte, with no running status. Meta events add their type,
// then meta and sysex events add a length-prefixed payload.
void encode_track(std::string& out, const Track& track, std::size_t t) {
    std::string body;
    body.reserve(track.size() * 4 + 4);
    bool ended = false;
    for (std::size_t i = 0; i < track.size(); ++i) {
        const Event& e = track[i];
        // The test runs on the event after an end-of-track, so an end-of-track in last place is
        // accepted.
        if (ended) bad_event(t, i, "event after the end of track");
        check_event(e, t, i);
        put_vlq(body, e.delta);
        body.push_back(static_cast<char>(e.status));
        if (e.is_channel()) {
            for (std::uint8_t b : e.data)
                body.push_back(static_cast<char>(b));
            continue;
        }
        if (e.status == META) body.push_back(static_cast<char>(e.meta_type));
        put_vlq(body, static_cast<std::uint32_t>(e.data.size()));
        body.append(e.data.begin(), e.data.end());
        if (e.is_meta(META_END_OF_TRACK)) ended = true;
    }
    // Appends delta 0, META, META_END_OF_TRACK and length 0, the bytes end_of_track(0) encodes to;
    // an empty track becomes just this event.
    if (!ended) body.append("\x00\xFF\x2F\x00", 4);
    // The chunk length field has four bytes.
    if (body.size() > 0xFFFFFFFFu)
        throw ValueError("MIDI track " + std::to_string(t) + " too long");
    out += "MTrk";
    put_be(out, static_cast<std::uint32_t>(body.size()), 4);
    out += body;
}

// ---- Reading ---------------------------------------------------------------------------------

class Reader {
  public:
    // Holds views only, so the bytes and the source text must outlive the Reader.
    Reader(std::string_view bytes, std::string_view source) : bytes_(bytes), source_(source) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw FormatError(std::string(source_) + ": " + what + " (at byte " + std::to_string(pos_) +
                          ")");
    }
    bool at_end() const { return pos_ >= bytes_.size(); }
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::uint8_t byte() {
        if (at_end()) fail("unexpected end of data");
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    std::uint8_t peek() const {
        if (at_end()) fail("unexpected end of data");
        return static_cast<std::uint8_t>(bytes_[pos_]);
    }
    // Big-endian; n is at most 4 so the value fits 32 bits.
    std::uint32_t be(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | byte();
        return v;
    }
    // At most four groups of seven bits, so the largest value is 0x0FFFFFFF (MAX_DELTA); a fourth
    // byte with its high bit set fails. 0x81 0x48 gives (1 << 7) | 0x48 = 200.
    std::uint32_t vlq() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = byte();
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return v;
        }
        fail("variable-length quantity longer than four bytes");
    }
    // Returns a view into the original bytes; callers copy what they keep.
    std::string_view take(std::size_t n) {
        if (n > remaining()) fail("unexpected end of data");
        std::string_view s = bytes_.substr(pos_, n);
        pos_ += n;
        return s;
    }

  private:
    std::string_view bytes_;
    std::string_view source_;
    std::size_t pos_ = 0;
};

// A byte below 0x80 where a status is expected reuses the last channel status (running status).
// Meta and sysex events clear it, so a data byte right after one of them fails. Parsing stops at
// the first end-of-track and ignores any later bytes in the body; a body that ends without one
// fails.
Track decode_track(std::string_view body, std::string_view source, std::size_t t) {
    std::string label = std::string(source) + ", track " + std::to_string(t);
    Reader r(body, label);
    Track track;
    std::uint8_t running = 0;
    while (!r.at_end()) {
        Event e;
        e.delta = r.vlq();
        // peek rather than byte: under running status this is the first data byte and must stay
        // unread.
        std::uint8_t b = r.peek();
        if (b >= 0x80) {
            r.byte();
            e.status = b;
        } else {
            if (running == 0) r.fail("data byte without a status in force");
            e.status = running;
        }
        if (e.is_channel()) {
            running = e.status;
            int n = data_bytes_of(e.status);
            for (int k = 0; k < n; ++k) {
                std::uint8_t d = r.byte();
                if (d > 127) r.fail("channel data byte above 127");
                e.data.push_back(d);
            }
        } else if (e.status == META) {
            running = 0;
            e.meta_type = r.byte();
            // The length is read first, then take checks it against the bytes left in the body.
            std::string_view payload = r.take(r.vlq());
            e.data.assign(payload.begin(), payload.end());
        } else if (e.status == 0xF0 || e.status == 0xF7) {
            running = 0;
            std::string_view payload = r.take(r.vlq());
            e.data.assign(payload.begin(), payload.end());
        } else {
            r.fail("status byte " + std::to_string(e.status) + " is not allowed in a file");
        }
        bool end = e.is_meta(META_END_OF_TRACK);
        track.push_back(std::move(e));
        if (end) break;
    }
    if (track.empty() || !track.back().is_meta(META_END_OF_TRACK))
        r.fail("track without an end-of-track event");
    return track;
}

}  // namespace

// ---- Events ----------------------------------------------------------------------------------

bool Event::is_note_on() const {
    return (status & 0xF0) == 0x90 && data.size() == 2 && data[1] > 0;
}

// A 0x80 status counts whatever its data; a 0x90 status counts only with two bytes and velocity 0.
bool Event::is_note_off() const {
    return ((status & 0xF0) == 0x80 ||
            ((status & 0xF0) == 0x90 && data.size() == 2 && data[1] == 0));
}

// Big-endian 24-bit value: bytes 07 A1 20 give 500000. Any other payload size gives 0, which
// check_event rejects.
std::uint32_t Event::tempo() const {
    if (data.size() != 3) return 0;
    return (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
}

namespace {

std::uint8_t checked_7bit(int v, const char* what) {
    if (v < 0 || v > 127)
        throw ValueError(std::string("MIDI ") + what + " " + std::to_string(v) + " outside 0-127");
    return static_cast<std::uint8_t>(v);
}

// The kind fills the high nibble and the channel the low one: 0x90 with channel 3 gives 0x93.
std::uint8_t status_for(int kind, int channel) {
    if (channel < 0 || channel > 15)
        throw ValueError("MIDI channel " + std::to_string(channel) + " outside 0-15");
    return static_cast<std::uint8_t>(kind | channel);
}

Event meta(std::uint32_t delta, std::uint8_t type, std::vector<std::uint8_t> data) {
    Event e;
    e.delta = delta;
    e.status = META;
    e.meta_type = type;
    e.data = std::move(data);
    return e;
}

}  // namespace

// meta_type stays 0, as decode_track leaves it for channel events, so built and decoded events
// compare equal under the defaulted operator==.
Event note_on(std::uint32_t delta, int channel, int note, int velocity) {
    return Event{delta,
                 status_for(0x90, channel),
                 0,
                 {checked_7bit(note, "note"), checked_7bit(velocity, "velocity")}};
}

Event note_off(std::uint32_t delta, int channel, int note, int velocity) {
    return Event{delta,
                 status_for(0x80, channel),
                 0,
                 {checked_7bit(note, "note"), checked_7bit(velocity, "velocity")}};
}

// 500000 is stored as 07 A1 20, the order tempo() reads back.
Event set_tempo(std::uint32_t delta, std::uint32_t us) {
    if (us == 0 || us > MAX_TEMPO) {
        throw ValueError("MIDI tempo of " + std::to_string(us) +
                         " microseconds per quarter note does not fit 3 bytes");
    }
    return meta(delta, META_SET_TEMPO,
                {static_cast<std::uint8_t>(us >> 16), static_cast<std::uint8_t>((us >> 8) & 0xFF),
                 static_cast<std::uint8_t>(us & 0xFF)});
}

Event time_signature(std::uint32_t delta, int numerator, int denominator) {
    if (numerator < 1 || numerator > 255) {
        throw ValueError("MIDI time-signature numerator " + std::to_string(numerator) +
                         " outside 1-255");
    }
    // Finds the smallest power with 1 << power >= denominator and accepts only an exact match: 8
    // gives power 3, while 6 reaches 8 and throws. Denominators below 1 leave power 0 and fail the
    // first test. The payload stores the power, which denominator() expands again.
    int power = 0;
    while (power < 31 && (1 << power) < denominator)
        ++power;
    if (denominator < 1 || (1 << power) != denominator) {
        throw ValueError("MIDI time-signature denominator " + std::to_string(denominator) +
                         " is not a power of two");
    }
    return meta(delta, META_TIME_SIGNATURE,
                {static_cast<std::uint8_t>(numerator), static_cast<std::uint8_t>(power), 24, 8});
}

Event track_name(std::uint32_t delta, std::string_view name) {
    return meta(delta, META_TRACK_NAME, std::vector<std::uint8_t>(name.begin(), name.end()));
}

Event end_of_track(std::uint32_t delta) {
    return meta(delta, META_END_OF_TRACK, {});
}

std::uint32_t tempo_from_bpm(double bpm) {
    if (!std::isfinite(bpm) || bpm <= 0.0)
        throw ValueError("tempo of " + std::to_string(bpm) + " bpm cannot be written to MIDI");
    // 120 bpm gives 60,000,000 / 120 = 500000 microseconds.
    double us = 60'000'000.0 / bpm;
    // Checked before rounding: a value from 0.5 up to just under MAX_TEMPO + 0.5 rounds into 0 to
    // MAX_TEMPO.
    if (!(us >= 0.5 && us < static_cast<double>(MAX_TEMPO) + 0.5)) {
        throw ValueError("tempo of " + std::to_string(bpm) +
                         " bpm does not fit the 3-byte MIDI tempo field");
    }
    std::int64_t rounded = round_int_half_even(us);
    // A tie at exactly 0.5 rounds to the even value 0, which set_tempo rejects, so it is raised to
    // 1.
    if (rounded < 1) rounded = 1;
    return static_cast<std::uint32_t>(rounded);
}

double bpm_from_tempo(std::uint32_t us) {
    // Unrounded inverse of tempo_from_bpm: 500000 gives 120.0.
    return 60'000'000.0 / static_cast<double>(us);
}

std::string track_name_of(const Track& track) {
    // Takes the first track-name event's payload bytes unchanged.
    for (const Event& e : track) {
        if (e.is_meta(META_TRACK_NAME)) return std::string(e.data.begin(), e.data.end());
    }
    return "";
}

// ---- Files -----------------------------------------------------------------------------------

std::string encode(const MidiFile& file) {
    // File-level checks run before any byte is produced, and track checks throw inside
    // encode_track. The header is MThd, length 6, then format, track count and division as
    // two-byte big-endian fields. The 0x7FFF limit keeps the top bit of the division clear, which
    // decode would read as SMPTE timing.
    if (file.format != 0 && file.format != 1)
        throw ValueError("MIDI format " + std::to_string(file.format) + " cannot be written");
    if (file.format == 0 && file.tracks.size() != 1)
        throw ValueError("a format-0 MIDI file holds exactly one track");
    if (file.tracks.size() > 0xFFFF) throw ValueError("too many MIDI tracks");
    if (file.ticks_per_beat < 1 || file.ticks_per_beat > 0x7FFF) {
        throw ValueError("MIDI ticks per quarter note " + std::to_string(file.ticks_per_beat) +
                         " outside 1-32767");
    }
    std::string out = "MThd";
    put_be(out, 6, 4);
    put_be(out, static_cast<std::uint32_t>(file.format), 2);
    put_be(out, static_cast<std::uint32_t>(file.tracks.size()), 2);
    put_be(out, static_cast<std::uint32_t>(file.ticks_per_beat), 2);
    for (std::size_t t = 0; t < file.tracks.size(); ++t)
        encode_track(out, file.tracks[t], t);
    return out;
}

void write_midi_file(const MidiFile& file, const std::filesystem::path& path) {
    write_file_atomic(path, encode(file));
}

MidiFile decode(std::string_view bytes, std::string_view source) {
    Reader r(bytes, source);
    // Fourteen bytes cover MThd, the length field and the three two-byte header fields.
    if (r.remaining() < 14 || r.take(4) != "MThd") r.fail("not a Standard MIDI File");
    std::uint32_t header_len = r.be(4);
    if (header_len < 6) r.fail("MIDI header shorter than 6 bytes");
    MidiFile file;
    file.format = static_cast<int>(r.be(2));
    std::uint32_t n_tracks = r.be(2);
    std::uint32_t division = r.be(2);
    // Header bytes beyond the six known ones are skipped.
    r.take(header_len - 6);
    // Format 2 passes here, although encode writes only 0 and 1.
    if (file.format > 2) r.fail("unknown MIDI format " + std::to_string(file.format));
    if (division & 0x8000) r.fail("SMPTE time division is not supported");
    if (division == 0) r.fail("time division of 0 ticks per quarter note");
    file.ticks_per_beat = static_cast<int>(division);
    // n_tracks counts MTrk chunks only: chunks of other types are skipped without counting, and
    // bytes after the last expected track are ignored.
    while (file.tracks.size() < n_tracks) {
        // Eight bytes hold the chunk type and length; take then fails if the declared length runs
        // past the data.
        if (r.remaining() < 8)
            r.fail("file ends before track " + std::to_string(file.tracks.size()));
        std::string_view type = r.take(4);
        std::uint32_t len = r.be(4);
        std::string_view body = r.take(len);
        if (type != "MTrk") continue;  // chunks of other types are skipped
        // The index passed on counts MTrk chunks so far, so error labels skip unknown chunks.
        file.tracks.push_back(decode_track(body, source, file.tracks.size()));
    }
    return file;
}

MidiFile read_midi_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Any failure to open the stream is reported as NotFoundError. The whole file is then read
    // into memory and decoded, with its path as the name in errors.
    if (!in) throw NotFoundError("MIDI file not found: " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return decode(text.str(), path.string());
}

}  // namespace platform::midi
