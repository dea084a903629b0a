// The 8-bit character sets of language files, named by their Windows character-set numbers.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace skv {

// The iconv name of a character-set number; numbers without a table entry read as
// Western (CP1252), which is also what 0 (ANSI) and 1 (default) mean here.
const char* CharsetCodePage(int charset);

// Bytes in the given character set to text. Bytes that are not valid in it become U+FFFD;
// nothing is dropped silently and nothing fails.
QString DecodeCharset(const QByteArray& bytes, int charset);

// Text to bytes in the given character set; no value when some character has no code there.
std::optional<QByteArray> EncodeCharset(const QString& text, int charset);

} // namespace skv
