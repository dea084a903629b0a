// The kernel's NLMSG_OK compares an unsigned length with a signed one, which clang rejects
// under -Werror; this is the same test with the signs made explicit. The remaining length
// stays signed so that NLMSG_NEXT past the end turns it negative instead of wrapping.
#pragma once

#include <linux/netlink.h>

#include <cstdint>

namespace skv::zetox {

inline bool NetlinkMessageFits(const nlmsghdr* h, int left) {
    return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<uint32_t>(left);
}

} // namespace skv::zetox
