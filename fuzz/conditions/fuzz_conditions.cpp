// Any text as a diagram's stored conditions: reading never crashes, and what was read writes
// back to a text that reads to the same conditions.
#include "program/conditions/Condition.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const skv::TConditionList list = skv::ConditionsFromText(text);
    const QString written = skv::ConditionsToText(list);
    if (skv::ConditionsToText(skv::ConditionsFromText(written)) != written)
        std::abort();
    return 0;
}
