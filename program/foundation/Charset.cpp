/*
 * Converts text between the 8-bit character sets of Windows and Qt strings, with iconv doing the
 * work and UTF-8 as the form in between. A character-set number is first turned into a code page
 * name, which opens a conversion descriptor that closes itself at the end of the call. Decoding
 * and encoding share one conversion loop and differ in what they do with input iconv refuses:
 * decoding puts a replacement mark in its place and goes on, encoding gives up and returns no
 * value. Each call opens its own descriptor, and the only thing calls share is the constant table.
 */
#include "program/foundation/Charset.h"

#include <cerrno>
#include <iconv.h>
#include <string>

namespace skv {
namespace {

// One row of the table below. The lookup compares Number for equality, so rows may stand in any
// order, but if a number were listed twice only the first row would count.
struct TCharsetEntry {
    int Number;
    // Handed to iconv_open as it is, so it has to be a name iconv knows. With an unknown one the
    // descriptor is invalid: decoding then falls back to Latin-1 and encoding gives no value.
    const char* CodePage;
};

// Windows character-set numbers and the code pages they stand for.
constexpr TCharsetEntry kCharsets[] = {
    {0, "CP1252"},     // ANSI
    {1, "CP1252"},     // default
    {2, "CP1252"},     // symbol
    {77, "MACINTOSH"}, // Mac
    {128, "CP932"},    // Shift-JIS
    {129, "CP949"},    // Hangul
    {130, "CP1361"},   // Johab
    {134, "CP936"},    // GB2312
    {136, "CP950"},    // Big5
    {161, "CP1253"},   // Greek
    {162, "CP1254"},   // Turkish
    {163, "CP1258"},   // Vietnamese
    {177, "CP1255"},   // Hebrew
    {178, "CP1256"},   // Arabic
    {186, "CP1257"},   // Baltic
    {204, "CP1251"},   // Russian
    {222, "CP874"},    // Thai
    {238, "CP1250"},   // Eastern Europe
    {255, "CP437"},    // OEM
};

// Owns one iconv descriptor for the length of a scope, so that each return path of the functions
// below closes it. Opening can fail without an exception, so Valid() has to be asked before
// Handle() is used.
class TIconv {
public:
    // The target comes first and the source second, in the order of iconv_open. Swapping them
    // still compiles but converts the wrong way round.
    TIconv(const char* to, const char* from) : FHandle(iconv_open(to, from)) {}
    ~TIconv() {
        // A failed iconv_open leaves no descriptor behind, so there is nothing to close in that
        // case.
        if (Valid())
            iconv_close(FHandle);
    }
    // A copy would hold the same descriptor, and the second destructor would close it again.
    // Deleting the copy operations also keeps the compiler from adding moves, so the object stays
    // in the scope that made it.
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    // iconv_open reports failure with the value -1 cast to iconv_t, not with a null pointer, so a
    // test against null would miss it.
    bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
    // Lends the descriptor without giving it up: it must not be closed by the user or kept longer
    // than this object.
    iconv_t Handle() const { return FHandle; }

private:
    iconv_t FHandle;
};

// Converts all of `in`; `onBadByte` decides what happens to a byte iconv cannot take
// (returns false to give up). Gives false when the conversion stopped early.
template <typename OnBad>
bool Convert(iconv_t cd, const QByteArray& in, std::string& out, OnBad onBadByte) {
    // iconv takes its input through a non-const pointer although it only reads the bytes, so the
    // cast changes nothing in `in`. The pointer and srcLeft move forward together as iconv
    // consumes input.
    char* src = const_cast<char*>(in.constData());
    size_t srcLeft = static_cast<size_t>(in.size());
    char buf[4096];
    // Each round either consumes input or leaves the function. Empty input skips the loop
    // altogether and counts as a success with nothing written.
    while (srcLeft > 0) {
        // The buffer is reused from its start in each round, since the previous round's output has
        // already been moved to `out`.
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        // Must come before the result is looked at: iconv may have converted a good stretch before
        // it stopped, and that output is in the buffer even when it returns -1. For "AB", a bad
        // byte and "C", the first round saves "AB" here and only then deals with the bad byte.
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r != static_cast<size_t>(-1))
            continue;
        // The buffer is full, which is no error: the pointers already stand at the first
        // unconverted byte, and the next round goes on from there. 10000 ASCII bytes pass through
        // in rounds of 4096, 4096 and 1808.
        if (errno == E2BIG)
            continue;
        // EILSEQ means a sequence that is invalid or has no counterpart in the target, EINVAL one
        // cut off by the end of the input. Other errors don't concern a particular byte, so
        // skipping one would not help.
        if (errno != EILSEQ && errno != EINVAL)
            return false;
        // Called after the good part was saved and before the bad byte is skipped, so whatever the
        // callback appends lands exactly where the bad byte stood.
        if (!onBadByte(out))
            return false;
        // Skips a single byte, not a whole character, because the next byte may start a good one.
        // In a double-byte set, a lead byte followed by a space that can't complete it costs only
        // the lead byte, and the space is then read as itself. After a lone lead byte at the end,
        // srcLeft reaches 0 and the loop ends.
        ++src;
        --srcLeft;
        // With null arguments iconv returns to its initial state, so the bytes after the skipped
        // one are read afresh and not as the rest of the broken sequence.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    // A null input with an output buffer makes iconv write what it still holds back, such as a
    // closing shift sequence or a letter that waits for a possible accent. Without this call the
    // end of the text could be missing.
    iconv(cd, nullptr, nullptr, &dst, &dstLeft); // flush shift state
    out.append(buf, static_cast<size_t>(dst - buf));
    return true;
}

} // namespace

// Searches the table from the top: 204 gives "CP1251", while a number without a row, such as 5 or
// -1, falls through to "CP1252". The result is never null and points to a string literal, so it
// stays valid and must not be freed.
const char* CharsetCodePage(int charset) {
    for (const auto& e : kCharsets)
        if (e.Number == charset)
            return e.CodePage;
    return "CP1252";
}

// Converts to UTF-8 first and then to a QString. The callback given to Convert always returns
// true, so refused bytes don't end the conversion.
QString DecodeCharset(const QByteArray& bytes, int charset) {
    TIconv cd("UTF-8", CharsetCodePage(charset));
    // When iconv doesn't offer the code page, Latin-1 serves as the way out, because it gives each
    // byte a character of the same number and so can't fail. ASCII text still reads correctly, but
    // letters above 127 may be the wrong ones.
    if (!cd.Valid())
        return QString::fromLatin1(bytes);
    std::string out;
    // Only a first guess: a byte above 127 often takes two or three bytes in UTF-8, and the string
    // grows by itself when needed.
    out.reserve(static_cast<size_t>(bytes.size()));
    Convert(cd.Handle(), bytes, out, [](std::string& o) {
        // These three bytes are U+FFFD in UTF-8. They can be appended directly because `out` holds
        // UTF-8 here; one is added for each byte skipped, so a broken stretch of three such bytes
        // shows as three marks.
        o.append("\xEF\xBF\xBD");
        return true;
    });
    // The length is passed along so that a zero byte within the text doesn't cut it short.
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

// The way back from DecodeCharset, but strict: either the whole text is converted or there is no
// value, and a caller never gets a partly converted result.
std::optional<QByteArray> EncodeCharset(const QString& text, int charset) {
    TIconv cd(CharsetCodePage(charset), "UTF-8");
    // Unlike decoding there is no fallback here. A missing code page gives no value even for an
    // empty text or one in plain ASCII, the same answer as for a character that can't be written.
    if (!cd.Valid())
        return std::nullopt;
    const QByteArray utf8 = text.toUtf8();
    std::string out;
    // Refusing the first bad sequence makes Convert stop there. With charset 204 a Cyrillic text
    // passes, but a Chinese character in it ends the conversion, and what was already in `out` is
    // thrown away.
    if (!Convert(cd.Handle(), utf8, out, [](std::string&) { return false; }))
        return std::nullopt;
    // An empty text arrives here as an empty array, which is a value and differs from the nullopt
    // of a failure; callers should test the optional, not the length.
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

} // namespace skv
