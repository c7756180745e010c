/*
 * Settles which streams a binder channel carries and publishes the result as an offer table and,
 * when there is one, an answer table. engine_negotiate snapshots the session's parameters, reads
 * the local devices and copies the peer's set. engine_negotiate_streams then builds a local table
 * and, when the peer has records, lets engine_negotiate_answer pair the codecs. The eight work
 * records carry that choice on to the step that settles formats and modes. Both tables are stored
 * in the current capability before their handlers are notified, and the binder follow-up runs only
 * for a given peer set.
 */
#include "engine/negotiation.h"

#include <cstring>

#include "core/log.h"
#include "core/notify.h"
#include "core/pool.h"
#include "engine/binder.h"
#include "engine/codec_choice.h"
#include "engine/codes.h"
#include "engine/connection.h"
#include "engine/devices.h"
#include "engine/display.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/profiles.h"
#include "engine/provider.h"
#include "engine/session.h"

namespace {

// A record the codec choice (or the defaults) wrote: every codec record
// carries the codec-record flag, a cleared work record does not.
bool holds(const EngineStreamRecord &record) { return (record.mediaFlags & ENGINE_MEDIA_CODEC_RECORD) != 0; }

// Leaves a record for which holds() is false, which later steps read as "nothing chosen here". The
// property list is set up after the zeroing, since the memset would wipe whatever the setup
// writes.
void clear_record(EngineStreamRecord *record)
{
    memset(record, 0, sizeof(*record));
    engine_props_init(&record->props);
}

// A missing table counts as 0, the same as a table of plain records only; engine_negotiate_answer
// treats both as a peer that sent no codecs.
uint64_t codec_record_count(const EngineStreamTable *table)
{
    if (table == nullptr) return 0;
    uint64_t n = 0;
    for (uint64_t i = 0; i < table->count; ++i)
        if (table->records[i].mediaFlags & ENGINE_MEDIA_CODEC_RECORD) ++n;
    return n;
}

// The score under `tag` of the first plain record of `medium` that has it
// set; 0 when none has.
uint32_t peer_score(const EngineStreamTable *table, uint32_t medium, uint16_t tag)
{
    if (table == nullptr) return 0;
    for (uint64_t i = 0; i < table->count; ++i) {
        const EngineStreamRecord &r = table->records[i];
        // Codec records are passed over even when their medium matches, so the score is taken from
        // the stream's own description and not from one of its codecs.
        if ((r.mediaFlags & ENGINE_MEDIA_CODEC_RECORD) || !(r.mediaFlags & medium)) continue;
        for (const EnginePropEntry &e : r.props.entries) {
            // Tag 0 ends the used part of the property list; the entries behind it are not looked
            // at.
            if (e.tag == 0) break;
            const int64_t value = e.value;
            // An unset value lets the search go on, also into later records, but a set value ends
            // it even when it is out of range. The peer's number is checked before it is narrowed:
            // -5 and 4294967296 both give 0, while 4294967295 is returned as it is.
            if (e.tag == tag && value != ENGINE_PROP_UNSET) return value < 0 || value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
        }
    }
    return 0;
}

// A copy of `count` records as a node-pool table, or NULL.
EngineStreamTable *table_of_records(const EngineStreamRecord *records, uint64_t count)
{
    // The caller owns the copy and frees it with engine_stream_table_free. A count of 0 asks for a
    // table without records and skips the copying, so records is not read then.
    EngineStreamTable *table = engine_stream_table_alloc(count);
    if (table != nullptr && count > 0) engine_stream_records_copy(table->records, records, count);
    return table;
}

// One stream's codec choice. Returns whether the stream is counted, or
// false with *failed set when the choice failed outright.
bool choose_stream(uint32_t medium, EngineStreamTable *encoding, EngineStreamRecord *encoder,
                   EngineStreamTable *decoding, EngineStreamRecord *decoder, uint32_t encodeScore,
                   uint32_t decodeScore, bool noPeerCodecs, const EngineStreamRecord *countedRecord, bool *failed)
{
    // The preferred pair is tried first, and the scores matter only when it answers CORE_DONE. Any
    // other result apart from CORE_OK leaves the stream out without setting *failed, so the
    // remaining streams are still negotiated.
    CoreResult r = engine_codec_preferred_pair(medium, encoding, encoder, decoding, decoder);
    if (r == CORE_OK) return true;
    if (r != CORE_DONE) return false;
    r = engine_codec_choose(medium, encodeScore, decodeScore, encoding, encoder, decoding, decoder);
    if (r < 0) {
        *failed = true;
        // Only a negative result of the scored choice ends the whole negotiation; the caller tests
        // the flag before it goes on to the next stream.
        return false;
    }
    if (r == CORE_OK) return true;
    // No pair: a request without codec records is served by the defaults.
    return noPeerCodecs && holds(*countedRecord);
}

// Places a chosen stream's plain record, its media flags taken from the
// codec record with its own media bits kept, at the next position of both
// tables.
bool place_plain(const EngineStreamTable *local, const EngineStreamRecord &codec, EngineStreamTable *offer,
                 EngineStreamTable *answer, uint64_t *offerAt, uint64_t *answerAt)
{
    const EngineStreamRecord *plain = engine_stream_table_find_plain(local, &codec.streamName);
    // A codec whose stream has no plain record in the local table fails the whole answer, because
    // a codec record must not stand without the stream it belongs to.
    if (plain == nullptr) return false;
    // Both positions are tested before either table is written, so a full table never leaves the
    // record in just one of them.
    if (*offerAt >= offer->count || *answerAt >= answer->count) return false;
    EngineStreamRecord record = *plain;
    // The low byte comes from the plain record and the rest from the codec. With codec flags 0x312
    // and plain flags 0x01 the result is 0x301: bit 0x10, which marks codec records, is dropped,
    // so the record still counts as plain.
    record.mediaFlags = (codec.mediaFlags & ~0xFFu) | (plain->mediaFlags & 0xFFu);
    engine_stream_table_set(offer, (*offerAt)++, &record);
    engine_stream_table_set(answer, (*answerAt)++, &record);
    return true;
}

// A record that holds nothing is skipped as a success and takes up no place; false means only that
// the table is full.
bool place_codec(const EngineStreamRecord &record, EngineStreamTable *table, uint64_t *at)
{
    if (!holds(record)) return true;
    if (*at >= table->count) return false;
    engine_stream_table_set(table, (*at)++, &record);
    return true;
}

// The two name patterns differ in their prefix, so at most one reader can match. A channel
// numbered 0x7FFFFFFF reads as no binder channel, because its index equals the "none" value.
int binder_kind_of(const CoreName *channel)
{
    if (engine_p2p_binder_index(channel) != ENGINE_BINDER_INDEX_NONE) return ENGINE_BINDER_KIND_P2P;
    if (engine_p2m_binder_index(channel) != ENGINE_BINDER_INDEX_NONE) return ENGINE_BINDER_KIND_P2M;
    return ENGINE_BINDER_KIND_NONE;
}

}  // namespace

CoreResult engine_negotiation_publish(EngineCapability *capability, uint32_t code, const EngineStreamTable *table,
                                      const EngineMediaDesc *desc)
{
    if (capability == nullptr || table == nullptr || desc == nullptr) return CORE_ERR_INVALID;
    // The table goes out as one block of bytes whose length follows from its record count. A
    // length of 0 means no size could be given for that count, and nothing is sent.
    const uint64_t length = engine_stream_table_size(table->count);
    if (length == 0) return CORE_ERR_INVALID;
    // The handlers read the description only; the copy keeps the caller's
    // record out of their reach.
    EngineMediaDesc copy = *desc;
    uint64_t outLength = sizeof(copy);
    return core_notify(&capability->name, code, table, length, &copy, &outLength);
}

// Pairs codecs for up to four streams (audio and video, out and in) and lays the results out in
// two tables of equal size. When adopting it chooses nothing and only copies. On success the
// caller owns both tables and work holds the chosen codec records; on failure neither table is
// handed over.
CoreResult engine_negotiate_answer(EngineCapability *capability, uint32_t mode, const EngineMediaDesc *desc,
                                   EngineStreamTable *local, const EngineLocalCaps *caps,
                                   const EngineNegotiationPeer *peer, const EngineDefaultCodecs *defaults,
                                   EngineStreamRecord work[ENGINE_WORK_RECORDS], EngineStreamTable **offer,
                                   EngineStreamTable **answer)
{
    // Cleared ahead of the argument check, so a caller that frees both tables after an error finds
    // null there and not an old pointer.
    if (offer != nullptr) *offer = nullptr;
    if (answer != nullptr) *answer = nullptr;
    if (capability == nullptr || desc == nullptr || local == nullptr || caps == nullptr || peer == nullptr ||
        defaults == nullptr || work == nullptr || offer == nullptr || answer == nullptr)
        return CORE_ERR;
    EngineStreamTable *peerTable = peer->records;
    const uint64_t peerCount = peerTable != nullptr ? peerTable->count : 0;

    const bool sending = (mode & caps->sendRoles) != 0;
    const bool receiving = (mode & caps->receiveRoles) != 0;
    // Every work record starts empty because the later steps judge by holds() alone; a leftover
    // from the caller's memory would pass for a chosen codec.
    for (int i = 0; i < ENGINE_WORK_RECORDS; ++i) clear_record(&work[i]);

    // The peer's codec records are counted only when answering. With any other how, m is 0
    // whatever the peer sent. The value decides here whether defaults are written and further down
    // whether codec records enter the tables.
    const uint64_t m = peer->how == ENGINE_HOW_ANSWER ? codec_record_count(peerTable) : 0;
    if (m == 0) {
        // Adopting keeps the whole local table as the offer and the peer's records, unchanged, as
        // the answer. The work records stay empty, and a missing peer table leaves no answer and
        // so is an error.
        if (peer->how == ENGINE_HOW_ADOPT) {
            *offer = engine_stream_table_clone(local);
            *answer = peerTable != nullptr ? table_of_records(peerTable->records, peerCount) : nullptr;
            if (*offer == nullptr || *answer == nullptr) {
                engine_stream_table_free(offer);
                engine_stream_table_free(answer);
                return CORE_ERR;
            }
            return CORE_OK;
        }
        // A request without codec records is answered from the default codecs, written into the
        // local work records before the choice runs. choose_stream falls back on them when it
        // finds no pair.
        if (peer->how == ENGINE_HOW_ANSWER) {
            if (sending) {
                // A negative index means there is no default codec of this sort. Its work record
                // then stays empty, and without a pair the stream is not counted.
                if (defaults->audioEncoderIndex >= 0)
                    engine_codec_record_from_audio(&work[ENGINE_WORK_LOCAL_AUDIO_ENCODER], desc, &defaults->audioEncoder,
                                                   defaults->audioEncoderIndex, 0,
                                                   engine_audio_codec_is_hardware(&defaults->audioEncoder));
                if (defaults->videoEncoderIndex >= 0)
                    engine_codec_record_from_video(&work[ENGINE_WORK_LOCAL_VIDEO_ENCODER], desc, &defaults->videoEncoder,
                                                   defaults->videoEncoderIndex, 0,
                                                   engine_video_codec_is_hardware(&defaults->videoEncoder));
            }
            if (receiving) {
                if (defaults->audioDecoderIndex >= 0)
                    engine_codec_record_from_audio(&work[ENGINE_WORK_LOCAL_AUDIO_DECODER], desc, &defaults->audioDecoder,
                                                   defaults->audioDecoderIndex, 0,
                                                   engine_audio_codec_is_hardware(&defaults->audioDecoder));
                if (defaults->videoDecoderIndex >= 0)
                    engine_codec_record_from_video(&work[ENGINE_WORK_LOCAL_VIDEO_DECODER], desc, &defaults->videoDecoder,
                                                   defaults->videoDecoderIndex, 0,
                                                   engine_video_codec_is_hardware(&defaults->videoDecoder));
            }
        }
    }

    // The choice reads an empty table where the peer sent none.
    EngineStreamTable empty = {0};
    EngineStreamTable *peerSide = peerTable != nullptr ? peerTable : &empty;
    bool failed = false;
    uint64_t counted = 0;
    bool audioOut = false, videoOut = false, audioIn = false, videoIn = false;
    // For sending, the local table is the encoding side and the peer's the decoding side, so the
    // peer's score is read from its decoder tag (0x2501 for audio, 0x1501 for video).
    if (sending && caps->audioSend) {
        audioOut = choose_stream(ENGINE_MEDIUM_AUDIO, local, &work[ENGINE_WORK_LOCAL_AUDIO_ENCODER], peerSide,
                                 &work[ENGINE_WORK_PEER_AUDIO_DECODER], caps->audioEncodeScore,
                                 peer_score(peerSide, ENGINE_MEDIA_AUDIO, 0x2501), m == 0,
                                 &work[ENGINE_WORK_LOCAL_AUDIO_ENCODER], &failed);
        counted += audioOut;
    }
    if (!failed && sending && caps->videoSend) {
        videoOut = choose_stream(ENGINE_MEDIUM_VIDEO, local, &work[ENGINE_WORK_LOCAL_VIDEO_ENCODER], peerSide,
                                 &work[ENGINE_WORK_PEER_VIDEO_DECODER], caps->videoEncodeScore,
                                 peer_score(peerSide, ENGINE_MEDIA_VIDEO, 0x1501), m == 0,
                                 &work[ENGINE_WORK_LOCAL_VIDEO_ENCODER], &failed);
        counted += videoOut;
    }
    // For receiving the sides trade places: the peer's table comes first as the encoding side, its
    // score is read from 0x2500 or 0x1500, and the record that can keep a stream on defaults is
    // the local decoder.
    if (!failed && receiving && caps->audioReceive) {
        audioIn = choose_stream(ENGINE_MEDIUM_AUDIO, peerSide, &work[ENGINE_WORK_PEER_AUDIO_ENCODER], local,
                                &work[ENGINE_WORK_LOCAL_AUDIO_DECODER], peer_score(peerSide, ENGINE_MEDIA_AUDIO, 0x2500),
                                caps->audioDecodeScore, m == 0, &work[ENGINE_WORK_LOCAL_AUDIO_DECODER], &failed);
        counted += audioIn;
    }
    if (!failed && receiving && caps->videoReceive) {
        videoIn = choose_stream(ENGINE_MEDIUM_VIDEO, peerSide, &work[ENGINE_WORK_PEER_VIDEO_ENCODER], local,
                                &work[ENGINE_WORK_LOCAL_VIDEO_DECODER], peer_score(peerSide, ENGINE_MEDIA_VIDEO, 0x1500),
                                caps->videoDecodeScore, m == 0, &work[ENGINE_WORK_LOCAL_VIDEO_DECODER], &failed);
        counted += videoIn;
    }
    // No table has been allocated yet at this point, so there is nothing to release.
    if (failed) return CORE_ERR;

    // Each counted stream takes one plain record per table and, if the peer sent codec records,
    // one codec record as well. With audio and video both going out and m = 3, counted is 2 and
    // each table gets 4 places: two plain records, then two codec records. With m = 0 it gets 2.
    const uint64_t size = m > 0 ? 2 * counted : counted;
    *offer = engine_stream_table_alloc(size);
    *answer = engine_stream_table_alloc(size);
    if (*offer == nullptr || *answer == nullptr) {
        engine_stream_table_free(offer);
        engine_stream_table_free(answer);
        return CORE_ERR;
    }

    // A stream that was not counted (no pair) keeps out of the tables even
    // when a record of it was left from the defaults.
    const EngineStreamRecord none = {};
    auto chosen = [&](bool counted_, int w) -> const EngineStreamRecord & { return counted_ ? work[w] : none; };
    // Each table has its own position: plain records advance both together, but a codec record
    // advances only the table it is written to.
    uint64_t offerAt = 0, answerAt = 0;
    bool ok = true;
    if (sending) {
        // Plain records go in ahead of the codec records of the same direction, and the sending
        // part ahead of the receiving part. A stream that was not chosen shows up here as an empty
        // record and is skipped.
        for (const EngineStreamRecord *codec : {&chosen(audioOut, ENGINE_WORK_LOCAL_AUDIO_ENCODER),
                                                &chosen(videoOut, ENGINE_WORK_LOCAL_VIDEO_ENCODER)})
            if (ok && holds(*codec)) ok = place_plain(local, *codec, *offer, *answer, &offerAt, &answerAt);
        // Codec records are placed only when the size above made room for them. The offer gets
        // this node's encoders and the answer the peer's matching decoders.
        if (ok && m > 0) {
            ok = place_codec(chosen(audioOut, ENGINE_WORK_LOCAL_AUDIO_ENCODER), *offer, &offerAt) &&
                 place_codec(chosen(videoOut, ENGINE_WORK_LOCAL_VIDEO_ENCODER), *offer, &offerAt) &&
                 place_codec(chosen(audioOut, ENGINE_WORK_PEER_AUDIO_DECODER), *answer, &answerAt) &&
                 place_codec(chosen(videoOut, ENGINE_WORK_PEER_VIDEO_DECODER), *answer, &answerAt);
        }
    }
    if (ok && receiving) {
        for (const EngineStreamRecord *codec : {&chosen(audioIn, ENGINE_WORK_LOCAL_AUDIO_DECODER),
                                                &chosen(videoIn, ENGINE_WORK_LOCAL_VIDEO_DECODER)})
            if (ok && holds(*codec)) ok = place_plain(local, *codec, *offer, *answer, &offerAt, &answerAt);
        // Here the offer gets this node's decoders and the answer the peer's encoders, behind
        // whatever the sending part has placed.
        if (ok && m > 0) {
            ok = place_codec(chosen(audioIn, ENGINE_WORK_LOCAL_AUDIO_DECODER), *offer, &offerAt) &&
                 place_codec(chosen(videoIn, ENGINE_WORK_LOCAL_VIDEO_DECODER), *offer, &offerAt) &&
                 place_codec(chosen(audioIn, ENGINE_WORK_PEER_AUDIO_ENCODER), *answer, &answerAt) &&
                 place_codec(chosen(videoIn, ENGINE_WORK_PEER_VIDEO_ENCODER), *answer, &answerAt);
        }
    }
    // A half-filled table is never handed out: one failed placement drops both.
    if (!ok) {
        engine_stream_table_free(offer);
        engine_stream_table_free(answer);
        return CORE_ERR;
    }
    return CORE_OK;
}

// Builds the local table in order (counts, default codecs, plain records, codec records) and then
// either offers it as it is or has it matched against the peer. Any failure after the counting
// drops both tables and comes back as CORE_ERR; the more exact result, such as -91 from the
// finishing step, appears only in the log.
CoreResult engine_negotiate_streams(EngineCapability *capability, uint32_t mode, const EngineMediaDesc *desc,
                                    const EngineLocalCaps *caps, const EngineNegotiationPeer *peer,
                                    uint32_t combinedProfile, EngineStreamTable **offer, EngineStreamTable **answer)
{
    if (offer != nullptr) *offer = nullptr;
    if (answer != nullptr) *answer = nullptr;
    if (capability == nullptr || desc == nullptr || caps == nullptr || offer == nullptr || answer == nullptr)
        return CORE_ERR;
    const int kind = binder_kind_of(&desc->channel);
    // The channel's name alone decides between p2p and p2m, and a name of neither pattern is
    // turned down before anything is allocated.
    if (kind == ENGINE_BINDER_KIND_NONE) return CORE_ERR;
    const int p2m = kind == ENGINE_BINDER_KIND_P2M;

    // Which step turned the streams down goes to the log: the user is only
    // told that the start failed.
    const auto refused = [](const char *step, CoreResult result) {
        core_log(CORE_LOG_WARN, "engine", "negotiation: %s refused the streams (%d)", step, result);
        return result;
    };
    EngineOfferCounts counts;
    if (engine_offer_table_counts(mode, caps, p2m, &counts) != CORE_OK)
        return refused("counting the offer (sending or receiving nothing)", CORE_ERR);
    EngineStreamTable *local = engine_stream_table_alloc(counts.total);
    if (local == nullptr) return CORE_ERR;

    EngineDefaultCodecs defaults;
    // The defaults are looked up once and shared by the plain records, the codec records and the
    // answer, so all three work from the same codecs.
    engine_default_codecs(mode, caps->sendRoles, caps->audioSend, caps->videoSend, caps->receiveRoles,
                          caps->audioReceive, caps->videoReceive, &defaults);

    CoreResult result = engine_plain_records_fill(capability, mode, desc, caps, &defaults, counts.send, counts.receive,
                                                  p2m, combinedProfile != 0, local);
    if (result != CORE_OK) refused("the plain records", result);
    // Runs only once the plain records are in place, and is told how many sending and receiving
    // records were counted for them.
    if (result == CORE_OK) {
        result = engine_codec_records_add(mode, desc, caps, &defaults, counts.send + counts.receive, p2m, local);
        if (result != CORE_OK) refused("the codec records", result);
    }

    if (result == CORE_OK) {
        // Without peer records, an empty set included, the offer is a copy of the local table and
        // the answer stays null; engine_negotiate then publishes the offer alone.
        if (peer == nullptr || peer->records == nullptr || peer->records->count == 0) {
            *offer = engine_stream_table_clone(local);
            if (*offer == nullptr) result = CORE_ERR;
        } else {
            EngineStreamRecord work[ENGINE_WORK_RECORDS];
            result = engine_negotiate_answer(capability, mode, desc, local, caps, peer, &defaults, work, offer, answer);
            if (result != CORE_OK) refused("the choice of codecs", result);
            if (result == CORE_OK) {
                // Must follow the choice, since it reads the codecs from work and changes records
                // of the two tables just made.
                result = engine_negotiate_finish(capability, mode, caps, *offer, *answer, peer->records, peer->how, p2m,
                                                 work);
                if (result != CORE_OK) refused("the finished tables", result);
            }
        }
    }
    // The local table can go on every path, because the offer is a clone or was filled record by
    // record.
    engine_stream_table_free(&local);
    if (result != CORE_OK) {
        engine_stream_table_free(offer);
        engine_stream_table_free(answer);
        return CORE_ERR;
    }
    return CORE_OK;
}

// Returns CORE_OK or a negative result. The local capabilities are read afresh from the devices on
// each call, so a repeated negotiation sees sources and sinks as they are now.
CoreResult engine_negotiate(EngineSession *session, uint32_t mode, const EngineMediaDesc *desc,
                            const EngineStreamSet *peerSet, int32_t how)
{
    EngineCapability *capability = engine_capability_current();
    if (session == nullptr || desc == nullptr || capability == nullptr || session->binderTable == nullptr)
        return CORE_ERR_INVALID;
    EngineBinderTable *table = session->binderTable;
    EngineMediaProvider *provider = session->provider;
    EngineDisplay *display = session->display;

    EngineSessionParams params;
    core_lock(session->lock);
    // The parameters are copied under the lock and only the copy is used afterwards. Roles, codec
    // indexes and the combined profile therefore belong together, and the lock is not held while
    // devices are read.
    params = session->params;
    core_unlock(session->lock);

    EngineLocalCaps caps;
    engine_local_caps_init(&caps);

    if (table->sendRoles != 0) {
        caps.sendRoles = params.sendRoles;
        if (caps.sendRoles & mode) {
            // One ready source is enough to send. A negative result from either ends the
            // negotiation, while a result that is neither negative nor CORE_OK only means that
            // source does not take part.
            bool answered = false;
            if (provider != nullptr && provider->audioSources != nullptr) {
                const CoreResult r = engine_device_read_audio_source(provider->audioSources, &caps);
                if (r < 0) return r;
                if (r == CORE_OK) {
                    caps.audioEncoderIndex = params.audioSource.codecIndex;
                    answered = true;
                }
            }
            if (provider != nullptr && provider->videoSources != nullptr) {
                const CoreResult r = engine_device_read_video_source(provider->videoSources, &caps);
                if (r < 0) return r;
                if (r == CORE_OK) {
                    caps.videoEncoderIndex = params.videoSource.codecIndex;
                    answered = true;
                }
            }
            if (!answered) {
                core_log(CORE_LOG_WARN, "engine", "negotiation: no audio or video source was ready to send");
                return CORE_ERR;
            }
        }
    }
    // Without a display both sink arguments are null. The requested mode and the session's receive
    // roles go along, and the sink reader fills the receiving part of caps.
    if (table->receiveRoles != 0) {
        const CoreResult r = engine_device_read_sinks(
            table, display != nullptr ? display->audioSinks : nullptr, display != nullptr ? display->videoSinks : nullptr,
            mode, params.receiveRoles, params.audioSink.codecIndex, params.videoSink.codecIndex, &caps);
        if (r < 0) {
            core_log(CORE_LOG_WARN, "engine", "negotiation: no audio or video output was ready to receive (%d)", r);
            return r;
        }
    }
    // Comes after the sources and sinks have been read, because the scores are worked out from
    // what caps holds by then.
    engine_local_caps_set_scores(&caps);

    EngineNegotiationPeer peer = {how, 0, nullptr};
    if (peerSet != nullptr) {
        peer.kind = peerSet->kind;
        // The choice writes into the peer's records; the caller's set stays
        // as it arrived.
        peer.records = table_of_records(peerSet->records, peerSet->count);
        if (peer.records == nullptr) return CORE_ERR;
        // Works on the caller's set, not on the copy, and runs before the choice; on failure the
        // copy has to be freed here, as no later step is reached.
        const CoreResult r = engine_binder_store_video_modes(table, desc, peerSet);
        if (r < 0) {
            engine_stream_table_free(&peer.records);
            return r;
        }
    }

    EngineStreamTable *offer = nullptr;
    EngineStreamTable *answer = nullptr;
    CoreResult result = engine_negotiate_streams(capability, mode, desc, &caps, peerSet != nullptr ? &peer : nullptr,
                                                 params.combinedProfile, &offer, &answer);
    // The copy is no longer needed on success or failure: the offer and answer hold their own
    // records.
    engine_stream_table_free(&peer.records);
    // A failed negotiation has already released both tables, so returning here leaves nothing
    // behind.
    if (result < 0) return result;

    if (offer != nullptr) {
        // The table is stored before it is published, so a handler that looks at the capability
        // while being notified already finds the new offer.
        if (engine_capability_table_replace(capability, ENGINE_CAPABILITY_OFFER, offer) != CORE_OK)
            result = CORE_ERR;
        else
            result = engine_negotiation_publish(capability, ENGINE_SVC_SET_OFFER, offer, desc);
    }
    // The answer follows only when the offer was stored and published without a negative result,
    // and it keeps the same order of storing first.
    if (result >= 0 && answer != nullptr) {
        if (engine_capability_table_replace(capability, ENGINE_CAPABILITY_ANSWER, answer) != CORE_OK)
            result = CORE_ERR;
        else
            result = engine_negotiation_publish(capability, ENGINE_SVC_SET_ANSWER, answer, desc);
    }
    engine_stream_table_free(&offer);
    engine_stream_table_free(&answer);
    if (result < 0) {
        char channel[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_WARN, "engine", "negotiation: channel %s not published (%d)",
                 core_name_log_text(desc->channel, channel), result);
        return result;
    }

    // Only a negotiation with a peer set goes on to the binder. The media modes are stored first;
    // a sending node then makes its profile requests and last builds the stream tables, each step
    // running only if the one before it did not fail.
    if (peerSet != nullptr) {
        result = engine_binder_store_media_modes(table, desc);
        if (result >= 0 && (table->sendRoles & mode)) {
            result = engine_send_profile_requests(session, &desc->channel);
            if (result >= 0) {
                const CoreResult built = engine_stream_tables_build(provider, &desc->channel, table->kind.load());
                if (built < 0) result = built;
            }
        }
        if (result < 0) return result;
    }
    // Positive results of the steps above are not passed on; for the caller they all count as
    // success.
    return CORE_OK;
}
