/*
 * Keeps one process-wide pair of host and list, set together, for readers that are handed neither
 * by their stream.
 */
#include "program/diagrams/DiagramHost.h"

namespace skv {

namespace {
TDiagramHost* gLoaderHost = nullptr;
TDiagramList* gLoaderList = nullptr;
} // namespace

TDiagramHost* LoaderHost() {
    return gLoaderHost;
}

TDiagramList* LoaderList() {
    return gLoaderList;
}

void SetLoader(TDiagramHost* host, TDiagramList* list) {
    gLoaderHost = host;
    gLoaderList = list;
}

} // namespace skv
