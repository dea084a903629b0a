// A resolver that answers from tables, for filter tests.
#pragma once

#include "program/filters/FilterResolver.h"

#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

namespace skv::test {

inline uint32_t Addr(const char* dotted) {
    return inet_addr(dotted);
}

class TTableResolver final : public TNameResolver {
public:
    std::map<std::string, std::vector<uint32_t>> Hosts{
        {"abc", {Addr("10.1.1.1"), Addr("10.1.1.2")}},
        {"host", {Addr("192.0.2.7")}},
        {"gw", {Addr("192.0.2.1")}},
    };
    std::map<std::string, int> Services{{"http", 80}, {"ftp", 21}, {"domain", 53}};
    int HostLookups = 0;

    THostLookup LookupHost(const std::string& name) override {
        // Counted before the search, so a name missing from the table counts as a lookup too.
        ++HostLookups;
        THostLookup r;
        auto it = Hosts.find(name);
        if (it != Hosts.end()) {
            r.Status = TLookupStatus::Found;
            r.Addresses = it->second;
        }
        return r;
    }
    int LookupService(const std::string& name) override {
        auto it = Services.find(name);
        // 0 means that the service is unknown, so a port of 0 in Services could not be told from a
        // miss.
        return it != Services.end() ? it->second : 0;
    }
};

} // namespace skv::test
