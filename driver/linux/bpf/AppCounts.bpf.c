// Traffic per cgroup v2, counted at the sockets: one cgroup_skb program for each direction,
// attached to the root of the hierarchy so that every cgroup below runs them.
//
// Map `counts` (per-CPU hash; user space adds the CPUs up):
//   key   u64 cgroup id of the socket (the inode number of its cgroup v2 folder); 0 = "other"
//   value struct counts below, 48 bytes
//     OFFSET  SIZE  MEANING
//          0     8  bytes in
//          8     8  bytes out
//         16     8  packets in
//         24     8  packets out
//         32     8  first frame, CLOCK_MONOTONIC ns (on this CPU)
//         40     8  last frame, CLOCK_MONOTONIC ns (on this CPU)
//
// A frame is counted as the capture counts it: its length with a 14-byte link header, one
// packet per frame on the wire. A segmentation-offload skb (egress before GSO/TSO, ingress
// after GRO) stands for gso_segs frames, each carrying the IP and transport headers again.
#include "vmlinux.h"

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#define MAX_CGROUPS 4096
#define LINK_HEADER 14
#define LOOPBACK_IFINDEX 1
#define ETH_P_IP_BE 0x0008   // htons(0x0800)
#define ETH_P_IPV6_BE 0xDD86 // htons(0x86DD)

struct counts {
    __u64 bytes_in;
    __u64 bytes_out;
    __u64 packets_in;
    __u64 packets_out;
    __u64 first_ns;
    __u64 last_ns;
};

// Per-CPU copies: no CPU waits for another's cache line. COUNT_SHARED builds the variant with
// one shared copy and atomic additions that bench/app_counting_cost.sh compares it with.
struct {
#ifdef COUNT_SHARED
    __uint(type, BPF_MAP_TYPE_HASH);
#else
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
#endif
    __uint(max_entries, MAX_CGROUPS + 1); // + "other", which user space puts in first
    __type(key, __u64);
    __type(value, struct counts);
} counts SEC(".maps");

// Frames that found the map full and went to "other"; read by user space for its log.
__u64 overflowed = 0;

// IP plus transport header of the skb's first frame, repeated in every further frame of a
// segmentation-offload skb. 0 when it cannot be read.
static __always_inline __u32 header_length(struct __sk_buff *skb) {
    __u8 bytes[2];
    __u32 ip_len;
    __u8 protocol;
    if (skb->protocol == ETH_P_IP_BE) {
        if (bpf_skb_load_bytes(skb, 0, bytes, 1) != 0)
            return 0;
        ip_len = (bytes[0] & 0x0F) * 4;
        if (bpf_skb_load_bytes(skb, 9, &protocol, 1) != 0)
            return 0;
    } else if (skb->protocol == ETH_P_IPV6_BE) {
        ip_len = 40;
        if (bpf_skb_load_bytes(skb, 6, &protocol, 1) != 0)
            return 0;
    } else {
        return 0;
    }
    if (protocol == IPPROTO_UDP)
        return ip_len + 8;
    if (protocol == IPPROTO_TCP) {
        if (bpf_skb_load_bytes(skb, ip_len + 12, bytes, 1) != 0)
            return 0;
        return ip_len + (bytes[0] >> 4) * 4;
    }
    return ip_len;
}

static __always_inline void count(struct __sk_buff *skb, int out) {
    // The capture never binds the loopback interface.
    if (skb->ifindex == LOOPBACK_IFINDEX)
        return;
    __u64 id = bpf_skb_cgroup_id(skb);
    __u64 frames = 1;
    __u64 bytes = skb->len + LINK_HEADER;
    const __u32 segs = skb->gso_segs;
    if (segs > 1) {
        frames = segs;
        bytes = skb->len + (__u64)segs * LINK_HEADER + (__u64)(segs - 1) * header_length(skb);
    }
    const __u64 now = bpf_ktime_get_ns();
    struct counts *c = bpf_map_lookup_elem(&counts, &id);
    if (!c) {
        struct counts fresh = {.first_ns = now};
        // Another CPU may have added it meanwhile (EEXIST); a full map sends it to "other".
        bpf_map_update_elem(&counts, &id, &fresh, BPF_NOEXIST);
        c = bpf_map_lookup_elem(&counts, &id);
        if (!c) {
            __sync_fetch_and_add(&overflowed, 1);
            id = 0;
            c = bpf_map_lookup_elem(&counts, &id);
            if (!c)
                return;
        }
    }
#ifdef COUNT_SHARED
    if (out) {
        __sync_fetch_and_add(&c->bytes_out, bytes);
        __sync_fetch_and_add(&c->packets_out, frames);
    } else {
        __sync_fetch_and_add(&c->bytes_in, bytes);
        __sync_fetch_and_add(&c->packets_in, frames);
    }
#else
    // Per-CPU values: plain additions, no other CPU writes this copy.
    if (out) {
        c->bytes_out += bytes;
        c->packets_out += frames;
    } else {
        c->bytes_in += bytes;
        c->packets_in += frames;
    }
#endif
    if (c->first_ns == 0)
        c->first_ns = now;
    c->last_ns = now;
}

SEC("cgroup_skb/ingress")
int count_ingress(struct __sk_buff *skb) {
    count(skb, 0);
    return 1; // counting only: every frame passes
}

SEC("cgroup_skb/egress")
int count_egress(struct __sk_buff *skb) {
    count(skb, 1);
    return 1;
}

char LICENSE[] SEC("license") = "GPL";
