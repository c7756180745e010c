// The STUN probe's requests, response walk and probe state.
#include "flowmesh/stun.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/log.h"

namespace {

enum : uint16_t {
    kBindingRequest = 0x0001,
    kMappedAddress = 0x0001,
    kResponseAddress = 0x0002,
    kChangeRequest = 0x0003,
    kSourceAddress = 0x0004,
    kChangedAddress = 0x0005,
    kReflectedFrom = 0x000B,
    kXorMappedAddress = 0x8020,
    kServer = 0x8022,
    kOtherAddress = 0x8050,
};

// Tags and change flags of tests 1 to 5; tests 4 and 5 get their
// destinations from the answer to test 1.
constexpr uint8_t kTags[FLOWMESH_STUN_TESTS] = {0x87, 0x97, 0xA7, 0xB7, 0xC7};
constexpr uint32_t kChange[FLOWMESH_STUN_TESTS] = {0, FLOWMESH_STUN_CHANGE_PORT, FLOWMESH_STUN_CHANGE_IP, 0, 0};
constexpr int kSocket[FLOWMESH_STUN_TESTS] = {0, 1, 1, 0, 0};

// An address value: byte 1 the family, then port and IPv4, kept in network
// order. CORE_DONE for another family (an IPv6 answer is not an error).
CoreResult read_address(const uint8_t *value, uint16_t length, CoreUdpAddr *out)
{
    // A value is at least 8 bytes, 4 + 4 of address. `out` is written only on CORE_OK, so another
    // family leaves the field as it was.
    if (length < 8) return CORE_ERR_INVALID;
    if (value[1] != 1) return CORE_DONE;
    memcpy(&out->port, value + 2, 2);
    memcpy(&out->address, value + 4, 4);
    return CORE_OK;
}

bool same(const CoreUdpAddr &a, const CoreUdpAddr &b) { return a.address == b.address && a.port == b.port; }

int test_of(const FlowmeshStunState *state, const uint8_t *id)
{
    for (int t = 0; t < FLOWMESH_STUN_TESTS; ++t) {
        const FlowmeshStunTest &test = state->tests[t];
        if (id[0] != test.tag) continue;
        // Until the ring has filled, only its used slots count: with 3 ids issued slots 0 to 2 are
        // compared, with 20 all 8, which then hold issues 12 to 19 counted from 0.
        const uint32_t kept = test.ids_issued < FLOWMESH_STUN_IDS_KEPT ? test.ids_issued : FLOWMESH_STUN_IDS_KEPT;
        for (uint32_t k = 0; k < kept; ++k)
            if (memcmp(test.ids[k], id, FLOWMESH_STUN_ID_BYTES) == 0) return t;
    }
    return -1;
}

}  // namespace

void flowmesh_stun_build_request(uint8_t out[FLOWMESH_STUN_REQUEST_BYTES], uint8_t tag, uint32_t change_flags,
                                 const uint8_t id[FLOWMESH_STUN_ID_BYTES])
{
    core_store_be16(out, kBindingRequest);
    core_store_be16(out + 2, FLOWMESH_STUN_REQUEST_BYTES - FLOWMESH_STUN_HEADER_BYTES);
    memcpy(out + 4, id, FLOWMESH_STUN_ID_BYTES);
    // Has to follow the copy, which would otherwise overwrite the tag; test_of finds the test by
    // this byte.
    out[4] = tag;
    core_store_be16(out + 20, kChangeRequest);
    core_store_be16(out + 22, 4);
    core_store_be32(out + 24, change_flags);
}

CoreResult flowmesh_stun_parse(const uint8_t *data, uint64_t length, FlowmeshStunResponse *out)
{
    if (data == nullptr || out == nullptr) return CORE_ERR_INVALID;
    *out = {};
    // A datagram longer than the receive buffer is refused, never read cut.
    if (length < FLOWMESH_STUN_HEADER_BYTES || length > FLOWMESH_STUN_BUFFER_BYTES) return CORE_ERR_INVALID;
    // The check above keeps this subtraction from wrapping. A 32-byte datagram has to announce
    // exactly 12.
    if (core_load_be16(data + 2) != length - FLOWMESH_STUN_HEADER_BYTES) return CORE_ERR_INVALID;
    memcpy(out->transaction, data + 4, FLOWMESH_STUN_ID_BYTES);
    uint64_t at = FLOWMESH_STUN_HEADER_BYTES;
    while (at < length) {
        if (length - at < 4) return CORE_ERR_INVALID;
        const uint16_t type = core_load_be16(data + at);
        const uint16_t size = core_load_be16(data + at + 2);
        const uint8_t *value = data + at + 4;
        // At least 4 bytes are known to be left by now, so this subtraction cannot wrap either.
        if (size > length - at - 4) return CORE_ERR_INVALID;
        CoreUdpAddr *address = nullptr;
        CoreUdpAddr unused;
        uint32_t seen = 0;
        switch (type) {
        case kMappedAddress: address = &out->mapped; seen = FLOWMESH_STUN_SEEN_MAPPED; break;
        case kSourceAddress: address = &out->source; seen = FLOWMESH_STUN_SEEN_SOURCE; break;
        case kChangedAddress: address = &out->changed; seen = FLOWMESH_STUN_SEEN_CHANGED; break;
        case kXorMappedAddress: address = &out->xor_mapped; seen = FLOWMESH_STUN_SEEN_XOR_MAPPED; break;
        // Recognised only to be checked: a value shorter than 8 bytes still refuses the response,
        // while a good one lands in `unused` and sets no bit.
        case kResponseAddress:
        case kReflectedFrom:
        case kOtherAddress: address = &unused; break;
        case kServer:
            // Padding is not part of the text; any length that leaves room
            // for the terminator is kept.
            if (size < FLOWMESH_STUN_SERVER_TEXT) {
                memcpy(out->server, value, size);
                out->server[size] = '\0';
                out->seen |= FLOWMESH_STUN_SEEN_SERVER;
            }
            break;
        default: break;
        }
        if (address != nullptr) {
            const CoreResult read = read_address(value, size, address);
            if (read == CORE_ERR_INVALID) return CORE_ERR_INVALID;
            if (read == CORE_OK) out->seen |= seen;
        }
        // RFC 5389 pads every value to a multiple of 4; the last one may
        // come without its padding.
        const uint64_t step = 4 + ((static_cast<uint64_t>(size) + 3) & ~3ull);
        // A 5-byte value takes 4 + 8 = 12 bytes. If it comes last without padding only 9 are left,
        // so the walk stops at the end instead of past it. An empty value still moves on by 4, so
        // the loop ends.
        at = step > length - at ? length : at + step;
    }
    return CORE_OK;
}

void flowmesh_stun_state_init(FlowmeshStunState *state, const CoreUdpAddr *server,
                              void (*random)(uint8_t *bytes, uint64_t length))
{
    *state = {};
    // Counts tests 4 and 5 although they are not armed yet; the prober would otherwise stop once
    // tests 2 and 3 were answered, before the other two could run.
    state->pending = 4;
    state->server = *server;
    for (int t = 0; t < FLOWMESH_STUN_TESTS; ++t) {
        FlowmeshStunTest &test = state->tests[t];
        test.tag = kTags[t];
        test.change_flags = kChange[t];
        test.socket = kSocket[t];
        test.destination = t < 3 ? *server : CoreUdpAddr{};
        test.pending = t < 3;
        uint8_t id[FLOWMESH_STUN_ID_BYTES];
        random(id, sizeof(id));
        // Builds the request from the tag and change flags set above, so the prober finds one
        // ready on its first pass.
        flowmesh_stun_redraw(state, t, id);
    }
}

void flowmesh_stun_redraw(FlowmeshStunState *state, int index, const uint8_t id[FLOWMESH_STUN_ID_BYTES])
{
    if (index < 0 || index >= FLOWMESH_STUN_TESTS) return;
    FlowmeshStunTest &test = state->tests[index];
    flowmesh_stun_build_request(test.request, test.tag, test.change_flags, id);
    // Taken from the request rather than from `id`, since byte 0 there already holds the tag that
    // test_of compares. The newest id is still unsent, so a sent one is overwritten seven passes
    // later, after about 1750 ms.
    memcpy(test.ids[test.ids_issued % FLOWMESH_STUN_IDS_KEPT], test.request + 4, FLOWMESH_STUN_ID_BYTES);
    ++test.ids_issued;
}

CoreResult flowmesh_stun_apply(FlowmeshStunState *state, const uint8_t *data, uint64_t length)
{
    FlowmeshStunResponse response;
    const int t = flowmesh_stun_parse(data, length, &response) == CORE_OK ? test_of(state, response.transaction) : -1;
    if (t < 0) {
        ++state->refused;
        return CORE_ERR_INVALID;
    }
    ++state->answered;
    // Stands ahead of the pending check, so the count and the server text follow each recognised
    // answer, repeats included; only the tests' progress is held to one answer.
    if (response.seen & FLOWMESH_STUN_SEEN_SERVER) memcpy(state->server_text, response.server, sizeof(response.server));
    FlowmeshStunTest &test = state->tests[t];
    if (!test.pending) return CORE_OK;  // a repeat answer changes nothing
    test.pending = false;
    if (t != 0) {
        // Test 1 is not part of this count. Since the flag was cleared first, each of the other
        // four lowers it at most once and it cannot fall below 0.
        --state->pending;
        return CORE_OK;
    }
    // Test 1 is answered once: a repeat cannot arm tests 4 and 5 again.
    if (!(response.seen & FLOWMESH_STUN_SEEN_SOURCE) || !same(response.source, state->server)) return CORE_OK;
    state->mapped = response.mapped;
    state->xor_mapped = response.xor_mapped;
    // Without a changed address tests 4 and 5 stay unarmed, the count cannot reach 0, and the
    // prober runs to its time limit.
    if (response.changed.address != 0 || response.changed.port != 0) {
        state->changed = response.changed;
        state->tests[3].destination = response.changed;
        state->tests[4].destination = response.mapped;
        state->tests[3].pending = state->tests[4].pending = true;
    }
    return CORE_OK;
}

// ---- the client ----

namespace {

const char kModule[] = "flowmesh.stun";

void rand_bytes(uint8_t *bytes, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(rand());
}

// Port 0 lets the system choose a free one; getsockname then reads it back for `bound`, which is
// written only on success. `address` is in network order.
CoreUdpSocket *open_bound(uint32_t address, CoreUdpAddr *bound)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    socklen_t length = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
        close(fd);
        return nullptr;
    }
    CoreUdpSocket *s = core_udp_adopt(fd);
    if (s != nullptr) *bound = {sa.sin_addr.s_addr, sa.sin_port};
    return s;
}

// Thread body that sends the pending tests, then sleeps with the lock released so that the
// receiver can apply answers. The receiver goes on after this thread ends.
int stun_probe(void **args)
{
    auto *client = static_cast<FlowmeshStunClient *>(args[0]);
    const uint64_t start = core_clock_mono_ms();
    for (;;) {
        {
            CoreLockGuard guard(&client->lock);
            for (int t = 0; t < FLOWMESH_STUN_TESTS; ++t) {
                FlowmeshStunTest &test = client->state.tests[t];
                if (!test.pending) continue;
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = test.destination.address;
                to.sin_port = test.destination.port;
                // A lost request is what the next pass is for.
                (void)sendto(client->sockets[test.socket]->fd, test.request, sizeof(test.request), 0,
                             reinterpret_cast<sockaddr *>(&to), sizeof(to));
                uint8_t id[FLOWMESH_STUN_ID_BYTES];
                rand_bytes(id, sizeof(id));
                flowmesh_stun_redraw(&client->state, t, id);
            }
            // The count reaches 0 only after an answer to test 1 armed tests 4 and 5, so no test
            // is pending here. This last look is not counted in `passes`.
            if (client->state.pending == 0) break;
        }
        client->passes.fetch_add(1);
        core_sleep_ms(FLOWMESH_STUN_PASS_MS);
        // Checked after the sleep, so destroy may wait a whole pass for this thread. With 250 ms
        // passes, 5000 ms allow about 20.
        if (!client->running.load() || core_clock_mono_ms() - start > FLOWMESH_STUN_PROBE_MS) break;
    }
    return 0;
}

int stun_receive(void **args)
{
    auto *client = static_cast<FlowmeshStunClient *>(args[0]);
    uint8_t buffer[FLOWMESH_STUN_BUFFER_BYTES];
    while (client->running.load()) {
        pollfd waits[2] = {{client->sockets[0]->fd, POLLIN, 0}, {client->sockets[1]->fd, POLLIN, 0}};
        // Time-outs and interrupted waits both return to the test of `running`; the time-out
        // bounds how long destroy waits for this thread.
        if (poll(waits, 2, CORE_UDP_RECV_TIMEOUT_MS) <= 0) continue;
        for (const pollfd &wait : waits) {
            if (!(wait.revents & POLLIN)) continue;
            // MSG_TRUNC reports the datagram's real length: one longer than
            // the buffer is refused whole rather than read cut.
            const ssize_t length = recv(wait.fd, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT);
            if (length < 0) continue;
            CoreLockGuard guard(&client->lock);
            if (static_cast<size_t>(length) > sizeof(buffer))
                ++client->state.refused;
            else
                flowmesh_stun_apply(&client->state, buffer, static_cast<uint64_t>(length));
        }
    }
    return 0;
}

}  // namespace

FlowmeshStunClient *flowmesh_stun_create(const FlowmeshStunAddresses *addresses)
{
    if (addresses == nullptr) return nullptr;
    auto *client = new (std::nothrow) FlowmeshStunClient{};
    if (client == nullptr) return nullptr;
    client->running.store(1);
    client->local = addresses->local;
    flowmesh_stun_state_init(&client->state, &addresses->server, rand_bytes);
    for (int k = 0; k < 2; ++k) {
        client->sockets[k] = open_bound(addresses->local.address, &client->bound[k]);
        if (client->sockets[k] == nullptr) {
            core_log(CORE_LOG_WARN, kModule, "the probe sockets cannot be bound");
            flowmesh_stun_destroy(&client);
            return nullptr;
        }
    }
    // Started once the state and both sockets exist, since the threads use them without a check.
    client->receiver = core_thread_start(stun_receive, client, nullptr, "fm-stun-recv");
    if (client->receiver != nullptr) client->prober = core_thread_start(stun_probe, client, nullptr, "fm-stun-probe");
    // Covers a failure of either start, as `prober` stays null when the receiver is missing.
    // Destroy also nulls `client`, so the return below gives NULL.
    if (client->prober == nullptr) flowmesh_stun_destroy(&client);
    return client;
}

void flowmesh_stun_destroy(FlowmeshStunClient **client)
{
    if (client == nullptr || *client == nullptr) return;
    FlowmeshStunClient *c = *client;
    *client = nullptr;
    // The order matters: the flag ends both loops, the joins wait for them, and only then may the
    // sockets and the client go, since the threads use them until they return.
    c->running.store(0);
    if (c->prober != nullptr) core_thread_join(&c->prober);
    if (c->receiver != nullptr) core_thread_join(&c->receiver);
    for (CoreUdpSocket *&socket : c->sockets) core_udp_close(&socket);
    delete c;
}

// The return value is copied before the guard's destructor releases the lock. The receiver
// outlives the prober, so a later call may show new answers.
FlowmeshStunState flowmesh_stun_results(FlowmeshStunClient *client)
{
    CoreLockGuard guard(&client->lock);
    return client->state;
}
