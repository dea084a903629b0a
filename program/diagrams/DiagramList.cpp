#include "program/diagrams/DiagramList.h"

#include "program/diagrams/Diagram.h"
#include "program/engine/FilterSettings.h"

#include <QRandomGenerator>
#include <algorithm>

namespace skv {

TDiagramList::TDiagramList(TCountManager* manager) : Manager(manager) {}

TDiagramList::~TDiagramList() {
    Clear();
}

int TDiagramList::IndexOf(const TDiagram* diagram) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == diagram)
            return static_cast<int>(i);
    return -1;
}

TDiagram* TDiagramList::FindById(int32_t id) const {
    for (const auto& d : FItems)
        if (d->ID == id)
            return d.get();
    return nullptr;
}

TDiagram& TDiagramList::Add(std::unique_ptr<TDiagram> diagram) {
    diagram->Owner = this;
    diagram->EnsureIds();
    FItems.push_back(std::move(diagram));
    return *FItems.back();
}

TDiagram& TDiagramList::Add() {
    return Add(std::make_unique<TDiagram>(this));
}

bool TDiagramList::Remove(TDiagram* diagram) {
    const int i = IndexOf(diagram);
    if (i < 0)
        return false;
    FItems.erase(FItems.begin() + i);
    return true;
}

void TDiagramList::Clear() {
    FItems.clear();
}

bool TDiagramList::AnyEnabled() const {
    return std::any_of(FItems.begin(), FItems.end(), [](const auto& d) { return d->Enabled; });
}

void TDiagramList::ResetAllTotals() {
    for (auto& d : FItems)
        d->ResetTotals();
}

int32_t TDiagramList::NewId(const TDiagram* creating, const TFilterSettings* creatingFilter) const {
    auto inUse = [&](int32_t id) {
        for (const auto& d : FItems)
            if (d->ID == id || (d->FilterSettings && d->FilterSettings->UsesId(id)))
                return true;
        return (creating && creating->ID == id) || (creatingFilter && creatingFilter->UsesId(id));
    };
    for (;;) {
        const int32_t id = 50 + static_cast<int32_t>(QRandomGenerator::global()->bounded(99999900));
        if (!inUse(id))
            return id;
    }
}

bool TDiagramList::LoadDiagrams() {
    return true;
}

bool TDiagramList::SaveDiagrams() {
    return !Closing && !SaveLocked;
}

} // namespace skv
