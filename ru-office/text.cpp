// UTF-8 decoding, encoding and upper-casing for the Russian business helpers.
#include "ru-office/text.hpp"

namespace nivora::ru {

// Converts between UTF-8 and code points and upper-cases text by fixed code point ranges, without
// consulting a locale. upper_text and upper_first decode their input, pass characters through
// upper_char and re-encode the result, so malformed bytes come out as U+FFFD. Decoding does not
// fail: a byte that starts no well-formed sequence yields one replacement character.
std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[pos]);
        std::size_t need = 0;
        char32_t cp = 0;
        // The smallest code point that needs this many bytes. A lower result is an overlong form,
        // such as C0 80 for zero, and is refused below.
        char32_t min = 0;
        if (b0 < 0x80) { out.push_back(b0); ++pos; continue; }
        if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
        // need counts the bytes after the lead byte. Zero marks a stray continuation byte or an
        // invalid lead, and the size test stops a sequence cut off at the end from being read past
        // the text.
        bool ok = need > 0 && pos + need < text.size();
        for (std::size_t i = 1; ok && i <= need; ++i) {
            const auto b = static_cast<unsigned char>(text[pos + i]);
            if ((b & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (b & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        // Moving on by one byte instead of the claimed length lets a valid character right after a
        // broken lead byte still be decoded.
        if (!ok) { out.push_back(0xFFFD); ++pos; continue; }
        out.push_back(cp);
        pos += need + 1;
    }
    return out;
}

// Does not check its input: surrogates or values above 0x10FFFF would be written as malformed
// UTF-8. For example, 0x416 gives D0 96.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) utf8_append(out, c);
    return out;
}

std::u32string upper_char(char32_t c) {
    if (c >= U'a' && c <= U'z') return {static_cast<char32_t>(c - 0x20)};
    if (c == 0xDF) return U"SS";
    if (c == 0xB5) return {0x39C};
    // 0xF7 is the division sign; the subtraction would turn it into the multiplication sign 0xD7.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return {static_cast<char32_t>(c - 0x20)};
    if (c == 0xFF) return {0x178};
    // Latin Extended-A: pairs with the capital on the even (or odd) code point.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return {(c & 1) ? c - 1 : c};
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return {(c & 1) ? c : c - 1};
    if (c == 0x17F) return {U'S'};
    // Greek.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return {static_cast<char32_t>(c - 0x20)};
    // Final sigma shares its capital with ordinary sigma; subtracting 0x20 would give the
    // unassigned 0x3A2.
    if (c == 0x3C2) return {0x3A3};
    if (c == 0x3AC) return {0x386};
    if (c >= 0x3AD && c <= 0x3AF) return {static_cast<char32_t>(c - 0x25)};
    if (c == 0x3CC) return {0x38C};
    if (c == 0x3CD || c == 0x3CE) return {static_cast<char32_t>(c - 0x3F)};
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F) return {static_cast<char32_t>(c - 0x20)};
    if (c >= 0x450 && c <= 0x45F) return {static_cast<char32_t>(c - 0x50)};
    // The gap from 0x482 to 0x489 holds a sign and combining marks, which have no case.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
        return {(c & 1) ? c - 1 : c};
    }
    if (c >= 0x4C1 && c <= 0x4CE) return {(c & 1) ? c : c - 1};
    if (c == 0x4CF) return {0x4C0};
    // Armenian.
    if (c >= 0x561 && c <= 0x586) return {static_cast<char32_t>(c - 0x30)};
    return {c};
}

// The result can have more characters than the input, because upper_char may return two: "straße"
// becomes "STRASSE".
std::string upper_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : utf8_decode(text)) {
        for (const char32_t u : upper_char(c)) utf8_append(out, u);
    }
    return out;
}

std::string upper_first(std::string_view text) {
    const std::u32string chars = utf8_decode(text);
    // Guards front(). Only an empty text gets here, since invalid bytes also decode to a
    // character.
    if (chars.empty()) return std::string(text);
    std::string out;
    for (const char32_t u : upper_char(chars.front())) utf8_append(out, u);
    out += utf8_encode(std::u32string_view(chars).substr(1));
    return out;
}

}  // namespace nivora::ru
