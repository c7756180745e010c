/*
 * Lists the machine's network interfaces as a chain of records with addresses, type and flags.
 * core_net_adapters works in two passes: it first merges the entries of getifaddrs into one
 * Interface per name, then classifies each, filters it and appends a record. Two passes are needed
 * because link and address data come in separate entries, and a decision needs both. The records
 * are plain C allocations, so a chain is released only through core_net_adapters_free.
 */
#include "core/adapters.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/log.h"
#include "core/names.h"

namespace {

// What getifaddrs tells about one interface; it lists each interface once
// for its link (AF_PACKET) and once per address.
struct Interface {
    std::string name;
    unsigned flags = 0;
    // Tells whether flags, arphrd and hardware come from a link entry; without one the type is
    // looked up in /sys.
    bool have_link = false;
    uint32_t arphrd = 0;
    // Starts as zeros, so a shorter hardware address is padded and a missing one gives no
    // CORE_ADAPTER_HAS_MAC.
    uint8_t hardware[6] = {};
    bool have_ipv4 = false;
    uint32_t address = 0;
    uint32_t mask = 0;
};

// An address with a label ("eth0:1") belongs to the interface before the colon.
std::string base_name(const char *name)
{
    const char *colon = strchr(name, ':');
    return colon ? std::string(name, static_cast<size_t>(colon - name)) : std::string(name);
}

// The reference points into the vector and is valid only until the next interface is added, so it
// must not be kept across calls. New names go to the end, which preserves the order of first
// appearance.
Interface &find_or_add(std::vector<Interface> &list, const std::string &name)
{
    for (Interface &i : list)
        if (i.name == name) return i;
    list.emplace_back();
    list.back().name = name;
    return list.back();
}

bool sys_exists(const std::string &name, const char *leaf)
{
    struct stat st;
    return stat(("/sys/class/net/" + name + "/" + leaf).c_str(), &st) == 0;
}

// Only for an interface getifaddrs gave no link entry for; the link entry's
// hardware type is read in the caller's own namespace, /sys in the one it
// was mounted in.
uint32_t sys_arphrd(const std::string &name)
{
    FILE *f = fopen(("/sys/class/net/" + name + "/type").c_str(), "r");
    // An unreadable type ends up as CORE_IFTYPE_OTHER, so the interface is still listed but gets
    // no LAN or PPP flag.
    if (f == nullptr) return ARPHRD_VOID;
    unsigned value = ARPHRD_VOID;
    if (fscanf(f, "%u", &value) != 1) value = ARPHRD_VOID;
    fclose(f);
    return value;
}

CoreNetAdapter *make_record(const Interface &i, uint32_t flags, uint32_t address, uint32_t mask)
{
    // Zeroed memory leaves next null and both ports 0, and calloc matches the free in
    // core_net_adapters_free.
    auto *record = static_cast<CoreNetAdapter *>(calloc(1, sizeof(CoreNetAdapter)));
    if (record == nullptr) return nullptr;
    record->flags = flags;
    record->address.address = address;
    record->mask.address = mask;
    record->broadcast = ~mask | address;
    memcpy(record->hardware, i.hardware, sizeof(record->hardware));
    // Names are unique within a namespace and at most 15 bytes, so 16 bytes
    // of hex (32 digits) identify the interface and stay the same across runs.
    uint8_t key[CORE_NAME_KEY_SIZE] = {};
    // Shorter names are padded with zero bytes: "eth0" becomes 65746830 followed by 24 zeros.
    memcpy(key, i.name.data(), i.name.size() < 16 ? i.name.size() : 16);
    core_name_to_hex(key, record->id, 33);
    snprintf(record->description, sizeof(record->description), "%s", i.name.c_str());
    return record;
}

}  // namespace

uint32_t core_adapter_iftype(uint32_t arphrd, bool wireless)
{
    switch (arphrd) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
        return wireless ? CORE_IFTYPE_WIRELESS : CORE_IFTYPE_ETHERNET;
    case ARPHRD_IEEE802_TR:
        return CORE_IFTYPE_TOKEN_RING;
    case ARPHRD_FDDI:
        return CORE_IFTYPE_FDDI;
    case ARPHRD_PPP:
        return CORE_IFTYPE_PPP;
    case ARPHRD_LOOPBACK:
        return CORE_IFTYPE_LOOPBACK;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return CORE_IFTYPE_WIRELESS;
    default:
        return CORE_IFTYPE_OTHER;
    }
}

// Ethernet with an address and a MAC gives 0x0D + 0x02 + 0x40 = 0x4F; loopback with an address and
// an all-zero MAC gives 0x6D.
uint32_t core_adapter_flags(uint32_t address, const uint8_t hardware[6], uint32_t iftype)
{
    uint32_t flags = 0;
    if (address != 0) flags |= CORE_ADAPTER_HAS_IPV4;
    for (int b = 0; b < 6; ++b)
        if (hardware[b] != 0) flags |= CORE_ADAPTER_HAS_MAC;
    switch (iftype) {
    case CORE_IFTYPE_LOOPBACK:
        // Loopback counts as LAN too, so a request for LAN adapters alone would match it; the
        // separate loopback test in core_net_adapters keeps it out.
        flags |= CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
        break;
    case CORE_IFTYPE_ETHERNET:
    case CORE_IFTYPE_TOKEN_RING:
    case CORE_IFTYPE_FDDI:
    case CORE_IFTYPE_WIRELESS:
        flags |= CORE_ADAPTER_LAN;
        break;
    case CORE_IFTYPE_PPP:
        flags |= CORE_ADAPTER_PPP;
        break;
    default:
        break;
    }
    return flags;
}

CoreResult core_net_adapters(CoreNetAdapter **out, uint32_t required)
{
    if (out == nullptr) return CORE_FAIL;
    const uint32_t request = required;
    // The request bits are never part of an adapter's flags, so leaving them in would make the
    // test for required flags fail for every interface.
    required &= ~CORE_ADAPTERS_REQUEST_BITS;
    *out = nullptr;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        core_log(CORE_LOG_WARN, "adapters", "getifaddrs failed (errno %d)", errno);
        return CORE_FAIL;
    }

    CoreNetAdapter *head = nullptr;
    // Points at the link to fill next, so the first record and later ones are appended alike and
    // the order is kept.
    CoreNetAdapter **tail = &head;
    try {
        std::vector<Interface> interfaces;
        for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
            // getifaddrs may list an interface without an address, which has to be skipped before
            // its family is read.
            if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
            int family = a->ifa_addr->sa_family;
            if (family != AF_PACKET && family != AF_INET) continue;
            Interface &i = find_or_add(interfaces, base_name(a->ifa_name));
            if (family == AF_PACKET) {
                const auto *link = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
                i.have_link = true;
                // Link flags replace any taken from an address entry, and the IPv4 branch sets
                // flags only while no link was seen, so the result does not depend on the order of
                // the entries.
                i.flags = a->ifa_flags;
                i.arphrd = link->sll_hatype;
                // Longer hardware addresses, such as the 20 bytes of InfiniBand, are cut to fit
                // the six-byte field.
                size_t n = link->sll_halen < sizeof(i.hardware) ? link->sll_halen : sizeof(i.hardware);
                memcpy(i.hardware, link->sll_addr, n);
            } else if (!i.have_ipv4) {
                // Later IPv4 addresses of the interface, including those under a label such as
                // "eth0:1", are ignored.
                i.have_ipv4 = true;
                if (!i.have_link) i.flags = a->ifa_flags;
                i.address = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
                if (a->ifa_netmask != nullptr)
                    i.mask = reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr;
            }
        }

        for (const Interface &i : interfaces) {
            uint32_t arphrd = i.have_link ? i.arphrd : sys_arphrd(i.name);
            // /sys is consulted only for ARPHRD_ETHER, the type that Wi-Fi shares with wired
            // Ethernet.
            bool wireless = (arphrd == ARPHRD_ETHER) && (sys_exists(i.name, "wireless") || sys_exists(i.name, "phy80211"));
            uint32_t iftype = core_adapter_iftype(arphrd, wireless);
            const bool any_link = request & CORE_ADAPTERS_ANY_LINK;
            const bool carrier = (i.flags & IFF_RUNNING) || (request & CORE_ADAPTERS_WITHOUT_CARRIER) || any_link;
            // With a pulled cable IFF_UP is set and IFF_RUNNING clear, so either request bit makes
            // the address count. An interface that is set down needs CORE_ADAPTERS_ANY_LINK.
            bool usable = i.have_ipv4 && ((i.flags & IFF_UP) || any_link) && carrier;
            uint32_t address = usable ? i.address : 0;
            uint32_t mask = usable ? i.mask : 0;
            // Computed from the filtered address, so an unusable interface loses
            // CORE_ADAPTER_HAS_IPV4 but keeps its MAC and type flags. It is still listed unless
            // the caller requires IPv4.
            uint32_t flags = core_adapter_flags(address, i.hardware, iftype);
            if ((flags & required) != required) continue;
            if ((flags & CORE_ADAPTER_LOOPBACK) && !(required & CORE_ADAPTER_LOOPBACK)) continue;
            CoreNetAdapter *record = make_record(i, flags, address, mask);
            // Joins the path of a failed vector or string allocation, so one handler releases the
            // system list and the partial chain.
            if (record == nullptr) throw std::bad_alloc();
            *tail = record;
            tail = &record->next;
        }
    } catch (const std::bad_alloc &) {
        freeifaddrs(list);
        core_net_adapters_free(&head);
        core_log(CORE_LOG_WARN, "adapters", "out of memory while listing adapters");
        return CORE_FAIL;
    }
    freeifaddrs(list);
    *out = head;
    return CORE_OK;
}

void core_net_adapters_free(CoreNetAdapter **chain)
{
    if (chain == nullptr) return;
    CoreNetAdapter *record = *chain;
    while (record != nullptr) {
        // Read before the record is freed, as the link lies inside it.
        CoreNetAdapter *next = record->next;
        free(record);
        record = next;
    }
    *chain = nullptr;
}
