// The object stream of the diagram list: an object section opens only with a line that is
// exactly "[Object]", and a diagram is the object of type 2.
#pragma once

#include "program/diagrams/AnStream.h"

#include <QRect>

namespace skv {

class TAdapterDirectory;
class TColorSchemes;
class TDiagramList;
class TNameResolver;

class TDiagramStream : public TAnStream {
public:
    using TAnStream::TAnStream;

    static constexpr int32_t kDiagramType = 2;
    static constexpr int32_t kOtherType = 32767;

    // What reading a diagram needs from around it. Each may be missing: a diagram without a
    // list gets its identifier when it joins one, old colours without schemes keep the
    // default scheme, a Wi-Fi template without adapters stays disabled, filters without a
    // resolver get a bounded one of their own, and an empty work area leaves templates where
    // the file put them.
    TDiagramList* List = nullptr;
    TColorSchemes* Schemes = nullptr;
    const TAdapterDirectory* Adapters = nullptr;
    TNameResolver* Resolver = nullptr;
    QRect WorkArea;

    // Takes the list, and its count manager's schemes and adapters.
    void UseList(TDiagramList& list);

    // Reads one section; a diagram section gives a new diagram without owner, other
    // sections are skipped and leave `object` as it was.
    void ReadObject(std::unique_ptr<TClass>& object) override;
    void WriteObject(const TClass& object) override;
};

// The primary screen's area without panels, or an empty rectangle without a screen.
QRect PrimaryWorkArea();

} // namespace skv
