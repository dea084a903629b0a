// Language files come from wherever a user or a translator got them: decoding, applying to
// the string table and filling the resulting entries must take any bytes.
#include "program/forms/LanguageWindows.h"
#include "program/foundation/Charset.h"
#include "program/foundation/StringTable.h"

#include <cstddef>
#include <cstdint>

namespace {

// The character sets with their own decoders, chosen by the input's first byte.
constexpr int kCharsets[] = {1, 77, 128, 129, 130, 134, 136, 161, 163, 177, 204, 222, 255};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skv;
    static const QStringList english = BuiltInStrings();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    TStringTable table(english);
    TLanguageFont font;
    ApplyLanguageLines(DecodeLanguageFile(bytes), table, font, {}, nullptr);

    const QStringList args{QStringLiteral("a"), QStringLiteral("%s"), QStringLiteral("%1")};
    for (const QString& entry : table.Entries())
        (void)FormatStr(entry, args);

    if (size > 0) {
        const int charset = kCharsets[data[0] % std::size(kCharsets)];
        const QString text = DecodeCharset(bytes.mid(1), charset);
        (void)EncodeCharset(text, charset);
    }
    return 0;
}
