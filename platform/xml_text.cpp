/*
 * Reads numbers and id lists from XML element text: it trims and splits on the six ASCII
 * white-space characters and parses with std::from_chars, which does not depend on the locale.
 * Each returned string_view points into the caller's text or into the pugixml document, so that
 * text must outlive it. A parse failure throws FormatError that quotes the original, unstripped
 * text.
 */
#include "platform/xml_text.h"

#include <charconv>
#include <string>
#include <system_error>

#include "platform/errors.h"

namespace platform {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

[[noreturn]] void bad(std::string_view what, const char* kind, std::string_view text) {
    throw FormatError(std::string(what) + ": not " + kind + ": '" + std::string(text) + "'");
}

}  // namespace

// A missing child gives pugixml's empty node, whose text is "", so no null check is needed.
std::string_view child_text(pugi::xml_node node, const char* name) {
    return node.child(name).text().get();
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Empty or all-space text gives no tokens. Each run of white space separates exactly one pair of
// tokens, so "a  b" gives two.
std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

long long parse_int(std::string_view text, std::string_view what) {
    std::string_view s = strip(text);
    std::string_view digits = s;
    // from_chars accepts '-' but not '+', so one leading '+' is dropped here.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Without this, "+-5" would lose its '+' and parse as -5; "++5" is rejected the same way.
    bool signed_twice = digits.size() < s.size() && !digits.empty() &&
                        (digits.front() == '+' || digits.front() == '-');
    if (digits.empty() || signed_twice) bad(what, "an integer", text);
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing junk such as "12a" stops from_chars early, and a value beyond long long gives
    // result_out_of_range; both are refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) bad(what, "an integer", text);
    return value;
}

double parse_double(std::string_view text, std::string_view what) {
    std::string_view s = strip(text);
    std::string_view body = s;
    // As in parse_int, one '+' is removed by hand; from_chars itself accepts "inf", "nan" and
    // exponents such as "1e3".
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    bool signed_twice =
        body.size() < s.size() && !body.empty() && (body.front() == '+' || body.front() == '-');
    if (body.empty() || signed_twice) bad(what, "a number", text);
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc() || end != body.data() + body.size()) bad(what, "a number", text);
    return value;
}

}  // namespace platform
