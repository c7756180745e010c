// The engine's connection control fed the requests the binding service
// makes of what a peer sends (engine_on_connection_request): requests,
// accepts, readies and updates with the stream sets rebuilt from the
// peer's offers, which go through the negotiation and its reading of the
// peer's formats, and the bind records of busy, reject, unbind, broadcast
// and version answers.
//
// A running node with codec lists (software Opus, VP8 and H.264 both ways)
// and an engine session (provider and display with test devices, binder
// table; engine_session_fixture.h) live for the fuzzer's whole life, and a
// stand-in node service takes the tables the negotiation publishes. Every
// input starts on an idle session and a fresh capability, as an engine
// just started has them, and ends by waiting for the teardown it scheduled
// and taking down what its bindings started. Input: steps of one code byte
// and its fields:
//   0 mod 3: a peer's offer with a stream table: a byte picks the request
//            (request, accept, ready, update), one the channel, one the
//            bind sequence, one the size class; the source name is the
//            next byte's count of bytes; a byte's count (mod 9) of entries
//            follows, each a byte picking the slot name, one the stream
//            name, four (big-endian) the role word, four the media flags,
//            and a byte's count (mod 65) of properties of a two-byte tag
//            and a four-byte value (0xFFFFFFFF: unset);
//   1 mod 3: a peer's answer without a table: a byte picks the request
//            (version mismatch, busy, reject, unbind, broadcast join,
//            broadcast leave), one the channel, one the bind sequence, one
//            the bind kind; the source name as above;
//   2 mod 3: the user: a byte picks connecting as the requester,
//            accepting the peer's request or disconnecting, one the channel.
// A teardown that a step scheduled runs before the next step.
// The peer is one node on one session. Besides surviving, every table
// published must be as long as its count says.
//
// The seeds are the requests and answers this node's own negotiation
// makes: run the target with ENGINE_CONNECTION_FUZZ_SEEDS=<folder> to write
// them there.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/pool.h"
#include "engine/capability.h"
#include "engine/codec_offer.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/connection.h"
#include "engine/formats.h"
#include "engine/negotiation.h"
#include "engine/node.h"
#include "engine/offer_tables.h"
#include "engine/profile_request.h"
#include "engine/records.h"
#include "engine/session.h"
#include "engine_session_fixture.h"
#include "fuzz_reader.h"

namespace {

using engine_session_fixture::make_capability;
using engine_session_fixture::require;

const char *const kChannels[4] = {"p2p.bnd.00000000.chnl", "p2m.bnd.00000000.chnl", "p2p.bnd.00000001.chnl",
                                  "other.chnl"};
const char *const kSequences[2] = {"bnd.seq.0000000000000001", "bnd.seq.0000000000000002"};
const char *const kSlots[4] = {ENGINE_PROFILE_SLOT_AUDIO, ENGINE_PROFILE_SLOT_VIDEO, ENGINE_PROFILE_SLOT_COMBINED, ""};
const char *const kStreams[4] = {"stream.00000000", "stream.40000000", "split.stream.40000000",
                                 "codec.00000001.stream.40000000"};
const uint32_t kSetCodes[4] = {ENGINE_CTL_PEER_REQUEST, ENGINE_CTL_PEER_ACCEPT, ENGINE_CTL_PEER_READY,
                               ENGINE_CTL_PEER_UPDATE};
const uint32_t kRecordCodes[6] = {ENGINE_CTL_VERSION_MISMATCH, ENGINE_CTL_PEER_BUSY,      ENGINE_CTL_PEER_REJECT,
                                  ENGINE_CTL_PEER_UNBIND,      ENGINE_CTL_BROADCAST_JOIN, ENGINE_CTL_BROADCAST_LEAVE};
const char *const kPeerNode = "node.fuzz.peer";
const char *const kPeerSession = "session.fuzz.peer";

// ---- the fixed set-up ----

// The binding and send services as the negotiation sees them: they take
// what is published, which must be whole.
CoreResult stand_in_node_service(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len, void **)
{
    if (code == ENGINE_SVC_SET_OFFER || code == ENGINE_SVC_SET_ANSWER || code == ENGINE_SVC_UPDATE_STREAMS) {
        require(in != nullptr && in_len >= sizeof(EngineStreamTable));
        const auto *table = static_cast<const EngineStreamTable *>(in);
        require(in_len == engine_stream_table_size(table->count));
        require(out != nullptr && out_len != nullptr && *out_len >= sizeof(EngineMediaDesc));
        return CORE_OK;
    }
    if (code == ENGINE_SVC_SEND_PROFILE) {
        require(in_len == sizeof(EngineProfileRequest) && out != nullptr);
        return CORE_OK;
    }
    return CORE_NOT_MINE;
}

// The session streams when asked, as the answerer, and views either way:
// the peer can be the requester or the answerer of a viewing binding. The
// negotiation publishes its tables into the capability, which each input
// therefore gets anew.
const engine_session_fixture::Setup kSetup = {stand_in_node_service, ENGINE_ROLE_ANSWERER,
                                              engine_session_fixture::Capability::renewed};

void give_back(void *block)
{
    if (block != nullptr) core_pool_free(engine_node_running()->pool, &block);
}

// ---- the input ----

using fuzz_input::Reader;

EngineMediaDesc peer_desc(uint32_t channel, uint32_t sequence)
{
    EngineMediaDesc desc;
    const CoreName c = core_name_of(kChannels[channel % 4]), node = core_name_of(kPeerNode),
                   session = core_name_of(kPeerSession), b = core_name_of(kSequences[sequence % 2]);
    engine_media_desc_make(&desc, &c, &node, &session, &b);
    return desc;
}

void name_key(uint8_t *key, const char *text)
{
    memset(key, 0, CORE_NAME_KEY_SIZE);
    memcpy(key, text, strnlen(text, CORE_NAME_KEY_SIZE));
}

// The set the binding service hands over for an offer: the offer's bytes
// as they arrived, rebuilt by the same function.
EngineStreamSet *offer_set(Reader &in, EngineMediaDesc *desc)
{
    const uint32_t channel = in.take(1), sequence = in.take(1), sizeClass = in.take(1);
    *desc = peer_desc(channel, sequence);
    const std::string source = in.counted_text(ENGINE_SOURCE_NAME_SIZE - 1);
    const uint32_t entries = in.take(1) % 9;
    std::vector<uint8_t> bytes(engine_offer_size(entries));
    auto *offer = reinterpret_cast<EngineCodecOffer *>(bytes.data());
    offer->size = static_cast<uint32_t>(bytes.size());
    memcpy(offer->channel, desc->channel.key, CORE_NAME_KEY_SIZE);
    memcpy(offer->bindSequence, desc->bindSequence.key, CORE_NAME_KEY_SIZE);
    offer->sizeClass = sizeClass;
    for (uint32_t i = 0; i < entries; ++i) {
        EngineCodecOfferEntry entry;
        memset(&entry, 0, sizeof entry);
        name_key(entry.slot, kSlots[in.take(1) % 4]);
        name_key(entry.streamName, kStreams[in.take(1) % 4]);
        entry.roleWord = in.take(4);
        entry.mediaFlags = in.take(4);
        engine_props_init(&entry.props);
        const uint32_t count = in.take(1) % (ENGINE_PROPS_COUNT + 1);
        for (uint32_t j = 0; j < count; ++j) {
            EnginePropEntry prop;
            prop.tag = static_cast<uint16_t>(in.take(2));
            const uint32_t value = in.take(4);
            prop.value = value == UINT32_MAX ? ENGINE_PROP_UNSET : int64_t{value};
            memcpy(&entry.props.entries[j], &prop, sizeof prop);
        }
        memcpy(&offer->entries[i], &entry, sizeof entry);
    }
    return engine_offer_to_stream_set(offer, bytes.size(), desc, source.c_str(), sizeClass);
}

void step(EngineSession *session, Reader &in)
{
    switch (in.take(1) % 3) {
    case 0: {
        const uint32_t code = kSetCodes[in.take(1) % 4];
        EngineMediaDesc desc;
        EngineStreamSet *set = offer_set(in, &desc);
        require(set != nullptr);
        engine_on_connection_request(session, code, set, engine_stream_set_size(set->count), nullptr, nullptr);
        give_back(set);
        break;
    }
    case 1: {
        const uint32_t code = kRecordCodes[in.take(1) % 6];
        EngineBindRecord record;
        memset(&record, 0, sizeof record);
        const uint32_t channel = in.take(1), sequence = in.take(1);
        record.desc = peer_desc(channel, sequence);
        record.kind = in.take(1) % 3;
        const std::string source = in.counted_text(ENGINE_SOURCE_NAME_SIZE - 1);
        memcpy(record.sourceName, source.data(), source.size());
        engine_on_connection_request(session, code, &record, sizeof record, nullptr, nullptr);
        break;
    }
    default: {
        const uint32_t action = in.take(1) % 3;
        const EngineMediaDesc desc = peer_desc(in.take(1), 0);
        EngineBindRecord record;
        memset(&record, 0, sizeof record);
        record.desc = desc;
        if (action == 2) {
            engine_disconnect_channel(&desc.channel, nullptr, session);
            break;
        }
        record.kind = action == 0 ? ENGINE_BIND_KIND_REQUESTER : ENGINE_BIND_KIND_ANSWERER;
        engine_connect(session, &record);
        break;
    }
    }
    // The teardown a step scheduled runs before the next step: on its own
    // it would race the next binding's setup, and an input would not
    // replay the same way twice.
    engine_session_fixture::await_teardown(session);
}

// ---- seeds ----

// A table this node's negotiation makes in `mode`, written as entries of
// an offer step.
void write_entries(std::vector<uint8_t> &out, const EngineStreamTable *table)
{
    const uint64_t n = table != nullptr ? table->count : 0;
    out.push_back(static_cast<uint8_t>(n));
    auto put4 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    };
    for (uint64_t i = 0; i < n; ++i) {
        const EngineStreamRecord &r = table->records[i];
        uint8_t slot = 3, stream = 0;
        for (uint8_t k = 0; k < 4; ++k) {
            if (strncmp(reinterpret_cast<const char *>(r.slot.key), kSlots[k], CORE_NAME_KEY_SIZE) == 0) slot = k;
            if (strncmp(reinterpret_cast<const char *>(r.streamName.key), kStreams[k], CORE_NAME_KEY_SIZE) == 0)
                stream = k;
        }
        out.push_back(slot);
        out.push_back(stream);
        put4(r.roleWord);
        put4(r.mediaFlags);
        std::vector<EnginePropEntry> used;
        for (const EnginePropEntry &e : r.props.entries)
            if (e.tag != 0) used.push_back(e);
        out.push_back(static_cast<uint8_t>(used.size()));
        for (const EnginePropEntry &e : used) {
            out.push_back(static_cast<uint8_t>(e.tag >> 8));
            out.push_back(static_cast<uint8_t>(e.tag));
            put4(e.value == ENGINE_PROP_UNSET ? UINT32_MAX : static_cast<uint32_t>(e.value));
        }
    }
}

void offer_step(std::vector<uint8_t> &out, uint8_t code, uint8_t channel, const EngineStreamTable *table)
{
    const char source[] = "peer screen";
    out.insert(out.end(), {0, code, channel, 0, 1, static_cast<uint8_t>(sizeof source - 1)});
    out.insert(out.end(), source, source + sizeof source - 1);
    write_entries(out, table);
}

EngineStreamTable *negotiated(uint32_t mode, const EngineMediaDesc &desc, const EngineStreamTable *peer,
                              EngineStreamTable **answer)
{
    EngineLocalCaps caps;
    engine_local_caps_init(&caps);
    caps.sendRoles = ENGINE_ROLE_ANSWERER;
    caps.receiveRoles = ENGINE_ROLE_REQUESTER;
    caps.audioReceive = caps.videoReceive = 1;
    caps.receiveAudioFormat = EngineAudioFormat{48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    caps.receiveVideoMode = CoreVideoMode{1920, 1080, 60, 1};
    if (mode == ENGINE_ROLE_ANSWERER) {
        caps.audioSend = caps.videoSend = 1;
        caps.sendAudioFormat = caps.receiveAudioFormat;
        caps.sendVideoMode = CoreVideoMode{1280, 720, 30, 1};
    }
    engine_local_caps_set_scores(&caps);
    EngineNegotiationPeer p = {ENGINE_HOW_ANSWER, 1, nullptr};
    if (peer != nullptr) p.records = engine_stream_table_clone(peer);
    EngineStreamTable *offer = nullptr;
    *answer = nullptr;
    require(engine_negotiate_streams(engine_capability_current(), mode, &desc, &caps, peer != nullptr ? &p : nullptr,
                                     0, &offer, answer) == CORE_OK);
    engine_stream_table_free(&p.records);
    return offer;
}

void write_file(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes)
{
    const std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    require(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0);
}

void write_seeds(const std::string &folder)
{
    engine_session_fixture::start_once(kSetup.nodeService);
    make_capability();
    const EngineMediaDesc desc = peer_desc(0, 0);
    EngineStreamTable *none = nullptr;
    EngineStreamTable *request = negotiated(ENGINE_ROLE_REQUESTER, desc, nullptr, &none);
    EngineStreamTable *answer = nullptr;
    EngineStreamTable *answerOffer = negotiated(ENGINE_ROLE_ANSWERER, desc, request, &answer);
    {
        // A viewer asks; the user accepts; the viewer is ready, updates
        // its frame rate, then unbinds.
        std::vector<uint8_t> s;
        offer_step(s, 0, 0, request);
        s.insert(s.end(), {2, 1, 0});
        offer_step(s, 2, 0, nullptr);
        offer_step(s, 3, 0, request);
        s.insert(s.end(), {1, 3, 0, 0, 1, 0});
        write_file(folder, "request_accept_ready_update_unbind", s);
    }
    {
        // The user asks a streamer, which accepts with its answer; then
        // the streamer is busy, and rejects a second time.
        std::vector<uint8_t> s;
        s.insert(s.end(), {2, 0, 0});
        offer_step(s, 1, 0, answer != nullptr ? answer : answerOffer);
        s.insert(s.end(), {1, 1, 0, 0, 1, 0, 1, 2, 0, 0, 1, 4, 'b', 'u', 's', 'y'});
        write_file(folder, "connect_accept_busy_reject", s);
    }
    {
        // A broadcast joined and left, a version mismatch, and a request on
        // a channel past the node's count.
        std::vector<uint8_t> s;
        s.insert(s.end(), {1, 4, 1, 0, 2, 0, 1, 5, 1, 0, 2, 0, 1, 0, 0, 0, 1, 0});
        offer_step(s, 0, 2, request);
        write_file(folder, "broadcast_mismatch_other_channel", s);
    }
    engine_stream_table_free(&request);
    engine_stream_table_free(&answer);
    engine_stream_table_free(&answerOffer);
    engine_capability_release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    engine_session_fixture::initialize(argc, argv, "ENGINE_CONNECTION_FUZZ_SEEDS", write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    engine_session_fixture::run_input(kSetup, data, size, step);
    return 0;
}
