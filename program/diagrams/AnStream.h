// A line-oriented object text: a header line, a header section of key=value lines, then one
// section per object opened by "[Object]" and a "Type" line. Objects read and write
// themselves through TClass.
#pragma once

#include <QDate>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace skv {

class TAnStream;

// A value that must be a number or a date is not: the caller decides what the whole
// stream is worth.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TClass {
public:
    virtual ~TClass() = default;
    virtual void ReadFromStream(TAnStream& stream);
    virtual void WriteToStream(TAnStream& stream) const;
};

// The lines of one section being read; at most kMaxLines are kept.
struct TStore {
    static constexpr size_t kMaxLines = 300;
    std::vector<std::string> Lines;
    std::string EndMarker; // the marker line that ended the section, if any
};

// Selects the streams that read from or write to memory instead of a file.
struct TInMemory {};

class TAnStream {
public:
    // For writing the file is created or emptied and the header line written; Ok() tells
    // whether that worked. For reading a missing or unreadable file gives an empty stream
    // (ReadFailed() tells the two apart); a "Count" that is not an integer throws
    // EConvertError.
    TAnStream(const QString& fileName, bool forWriting);
    // A reader over `text`, or a writer whose output Text() answers.
    TAnStream(TInMemory, bool forWriting, std::string text = {});
    virtual ~TAnStream();
    TAnStream(const TAnStream&) = delete;
    TAnStream& operator=(const TAnStream&) = delete;

    bool Ok() const { return !FForWriting || (FOpened && !FWriteFailed); }
    // Writes out, syncs and closes a file writer; false when anything written did not reach
    // the disk. A second call answers the first one's result.
    bool Close();
    // A memory writer's text so far.
    const std::string& Text() const { return FOutText; }

    int32_t Count() const { return FCount; }
    bool AtEnd() const { return FAtEnd; }
    bool ForWriting() const { return FForWriting; }
    // The file exists but could not be read.
    bool ReadFailed() const { return FReadFailed; }
    // Some lines were not taken in: past a section's limit, or marker lines this stream's
    // reading does not accept as markers.
    bool LostLines() const { return FLostLines; }
    void WriteCount(int32_t n);

    void PushSection();
    void PopSection();
    TStore* CurrentSection() { return FSections.empty() ? nullptr : FSections.back().get(); }
    // The next raw line of the file without its line end; false at the end.
    bool ReadLine(std::string& line);

    virtual void ReadObject(std::unique_ptr<TClass>& object);
    virtual void WriteObject(const TClass& object);

    virtual int32_t ReadInteger(const QString& key);
    virtual int64_t ReadInt64(const QString& key);
    virtual QString ReadString(const QString& key);
    virtual QString ReadText(const QString& key);
    virtual bool ReadBool(const QString& key);
    virtual int32_t ReadIntegerStrict(const QString& key);
    virtual double ReadComp(const QString& key);
    virtual QDate ReadDate(const QString& key);
    virtual void WriteInteger(const QString& key, int32_t value);
    virtual void WriteInt64(const QString& key, int64_t value);
    virtual void WriteIntegerNonZero(const QString& key, int32_t value);
    virtual void WriteInt64NonZero(const QString& key, int64_t value);
    virtual void WriteString(const QString& key, const QString& value);
    virtual void WriteStringNonEmpty(const QString& key, const QString& value);
    virtual void WriteText(const QString& key, const QString& value);
    virtual void WriteBool(const QString& key, bool value);
    virtual void WriteBoolTrue(const QString& key, bool value);
    virtual void WriteIntegerStrict(const QString& key, int32_t value);
    virtual void WriteComp(const QString& key, double value);
    virtual void WriteDate(const QString& key, const QDate& value);
    virtual bool ValueExists(const QString& key);

protected:
    // Reads lines into the current section until the end of the file or a marker line.
    // With `trimmed`, leading blanks and '>' are dropped and "[object]" matches in any case;
    // otherwise only a line exactly "[Object]" is a marker.
    void ReadSection(bool trimmed);
    void WriteRaw(const std::string& line);
    void WriteLine(const std::string& key, const std::string& value);
    // The raw value of the first line "key=..." of the current section.
    std::optional<std::string> FindValue(const QString& key);

private:
    void OpenText();
    QString Decode(const std::string& bytes) const;

    bool FForWriting;
    bool FInMemory = false;
    int32_t FCount = 0;
    bool FAtEnd = true;
    bool FReadFailed = false;
    bool FLostLines = false;
    bool FLatin1 = false; // an older file in an 8-bit code page
    std::vector<std::unique_ptr<TStore>> FSections;
    int FFd = -1;
    bool FOpened = false; // a writer has somewhere to write
    bool FClosed = false;
    bool FWriteFailed = false;
    std::string FOutText; // what a writer has written
    std::string FText;    // a reader's whole file
    size_t FPos = 0;
};

// Lenient integer text: blanks and control characters trimmed; nullopt when not a number.
std::optional<int64_t> ParseStreamInteger(const std::string& text);

} // namespace skv
