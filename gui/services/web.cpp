/*
 * Runs HTTP transfers one at a time on a single worker thread. request() appends to the queue
 * under queueMutex; run() copies the front entry, waits out the grace period, and hands the copy
 * to perform(), which drives libcurl and fills the response that run() then gives to the
 * listeners. The entry stays in the queue until the next round, and perform() needs it there to
 * honour a cancellation. cancel() and stop() only set state and wake the worker, which looks at
 * that state between libcurl steps. The two callbacks run inside those steps, on the worker
 * thread, with queueMutex free.
 */
#include "services/web.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/log.h"
#include "services/utils.h"

namespace {

// The multi handle's socket wait; a cancellation or a stop wakes it sooner.
constexpr int kPollMs = 100;
// The 33rd redirect fails the transfer, which status_of turns into PK_WEB_FAILED.
constexpr long kMaxRedirects = 32;

// Sorts libcurl results into the few statuses listeners know. A time-out counts as unreachable
// whichever limit ran out, so a transfer cut by the total time-out after part of the body arrived
// also reports PK_WEB_UNREACHABLE.
int status_of(CURLcode result)
{
    switch (result) {
    case CURLE_OK:
        return PK_WEB_FINISHED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
        return PK_WEB_UNREACHABLE;
    case CURLE_COULDNT_CONNECT:
    case CURLE_REMOTE_ACCESS_DENIED:
        return PK_WEB_REFUSED;
    default:
        return PK_WEB_FAILED;
    }
}

template <class T>
bool contains(const std::vector<T> &items, const T &value)
{
    return std::find(items.begin(), items.end(), value) != items.end();
}

// An id that is not queued is ignored. Call with queueMutex held.
void remove_request(std::vector<PkWebRequest> &queue, uint64_t id)
{
    auto it = std::find_if(queue.begin(), queue.end(), [id](const PkWebRequest &r) { return r.id == id; });
    if (it != queue.end()) queue.erase(it);
}

}  // namespace

std::shared_ptr<PkWeb> PkWeb::instance()
{
    // The constructor is protected, so make_shared could not reach it. The static pointer keeps
    // the client alive until static destruction, or longer while a caller still holds a copy.
    static std::shared_ptr<PkWeb> self(new PkWeb());
    return self->shared_from_this();
}

PkWeb::PkWeb()
{
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        core_log(CORE_LOG_ERROR, "services", "libcurl global initialisation failed");
}

PkWeb::~PkWeb()
{
    // A joinable std::thread would end the process here.
    if (worker.isCurrent())
        worker.abandon();  // the worker is destroying its own client: it cannot be joined
    else
        stop();
    curl_global_cleanup();
}

uint64_t PkWeb::request(uint32_t type, FILE *sinkFile, const std::string &baseUrl, const std::string &path,
                        const std::string &postBody, const std::string &osName, const std::string &osVersion,
                        const std::string &appId, const std::string &appVersion, const std::string &extra,
                        const std::string &user, const std::string &password, const std::string &userAgent,
                        bool httpsOnly)
{
    PkWebRequest item;
    item.sink = sinkFile;
    item.type = type;
    item.url = path.empty() ? baseUrl : baseUrl + "/" + path;
    item.postBody = postBody;
    item.osName = osName;
    item.osVersion = osVersion;
    item.appId = appId;
    item.appVersion = appVersion;
    item.extra = extra;
    item.user = user;
    item.password = password;
    item.userAgent = userAgent;
    item.httpsOnly = httpsOnly;
    uint64_t id;
    {
        // Numbering and queueing share one lock, so the queue order is the id order and the worker
        // never sees an entry without its id.
        std::lock_guard<std::mutex> lock(queueMutex);
        id = nextId;
        // The count wraps to 1, since 0 stands for "no request" in runningId and cancel().
        nextId = id == UINT64_MAX ? 1 : id + 1;
        item.id = id;
        queue.push_back(std::move(item));
    }
    // A request made before start() is not lost: run() tests the queue before it sleeps.
    wakeup.notify_one();
    return id;
}

void PkWeb::cancel(uint64_t id)
{
    // Without this test, 0 would equal runningId while the worker is idle and be recorded as a
    // cancellation.
    if (id == 0) return;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (id != runningId) {
            // Not taken yet: it simply never runs.
            remove_request(queue, id);
            return;
        }
        // The id is only recorded here; perform() turns it into PK_WEB_CANCELLED. If the transfer
        // is already over and its response is being delivered, run() discards the id at the start
        // of its next round.
        cancelled.push_back(id);
        // libcurl remembers a wake-up sent between two waits and ends the next one at once, so
        // none is missed.
        if (activeMulti != nullptr) curl_multi_wakeup(activeMulti);
        // Waits out a write in progress, so that the caller may close the
        // file as soon as this returns.
        std::lock_guard<std::mutex> sinkLock(sinkMutex);
        sinkRevoked = true;
    }
    wakeup.notify_one();
}

void PkWeb::addListener(std::shared_ptr<IPkWeb> listener)
{
    listeners.add(std::move(listener));
}

void PkWeb::removeListener(const std::shared_ptr<IPkWeb> &listener)
{
    listeners.remove(listener);
}

std::vector<std::shared_ptr<IPkWeb>> PkWeb::listenersCopy()
{
    return listeners.copy();
}

void PkWeb::start()
{
    // Does nothing while the worker holds a joinable thread, even one whose run() has returned
    // early; stop() must join it before a new start.
    worker.start([this] { run(); });
}

void PkWeb::stop()
{
    // The run flag is cleared under queueMutex so that a worker about to
    // wait sees it; a transfer's socket wait is woken under the same lock.
    std::unique_lock<std::mutex> lock(queueMutex);
    // The wake-up comes before the flag is cleared, yet the order is harmless: after its wait the
    // worker must take queueMutex, held here until the flag is down, before it tests the flag.
    if (activeMulti != nullptr) curl_multi_wakeup(activeMulti);
    if (!worker.stop(std::move(lock), wakeup))
        core_log(CORE_LOG_WARN, "services", "HTTP client stop on its own worker: not joined");
}

void PkWeb::run()
{
    CURLM *multi = curl_multi_init();
    if (multi == nullptr) {
        core_log(CORE_LOG_ERROR, "services", "no libcurl multi handle: HTTP requests stay queued");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        activeMulti = multi;
    }
    uint64_t currentId = 0;
    PkWebRequest current;
    IPkWeb::Response response;
    while (worker.running()) {
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            // Clears up after the previous round: the request just delivered leaves the queue only
            // here, along with cancellations that came too late for it.
            for (uint64_t id : cancelled) remove_request(queue, id);
            cancelled.clear();
            if (currentId != 0) remove_request(queue, currentId);
            currentId = 0;
            runningId = 0;
            wakeup.wait(lock, [this] { return !queue.empty() || !cancelled.empty() || !worker.running(); });
            // A stop while idle ends here and drops whatever is queued, so a later start() begins
            // with an empty queue.
            if (!worker.running()) {
                queue.clear();
                cancelled.clear();
                break;
            }
            if (queue.empty()) {
                cancelled.clear();
                continue;
            }
            // A copy, because perform() reads it without the lock while request() may make the
            // vector reallocate.
            current = queue.front();
            currentId = current.id;
            runningId = currentId;
            {
                // Undoes the revocation left by an earlier cancelled request, which would
                // otherwise block every write of this one. The lock order, queueMutex then
                // sinkMutex, is that of cancel().
                std::lock_guard<std::mutex> sinkLock(sinkMutex);
                sinkRevoked = false;
            }

            // Grace wait; any pending cancellation ends it early.
            wakeup.wait_for(lock, std::chrono::milliseconds(graceMs),
                            [this] { return !cancelled.empty() || !worker.running(); });
            if (!worker.running()) break;
        }
        // Also called when the grace wait ended through a cancellation; the first pass of its loop
        // then yields PK_WEB_CANCELLED, so listeners still get a response.
        perform(multi, current, response);
        if (!worker.running()) break;
        // Each call has its own try, so an exception from one listener neither reaches the worker
        // loop nor ends the thread.
        listeners.forEach([&](IPkWeb &listener) {
            try {
                listener.onWebResponse(response);
            } catch (const std::exception &error) {
                core_log(CORE_LOG_ERROR, "services", "HTTP response listener threw: %s", error.what());
            } catch (...) {
                core_log(CORE_LOG_ERROR, "services", "HTTP response listener threw");
            }
        });
    }
    {
        // The pointer is withdrawn under the lock before the handle is freed, so cancel() and
        // stop() cannot wake a destroyed handle.
        std::lock_guard<std::mutex> lock(queueMutex);
        activeMulti = nullptr;
        runningId = 0;
    }
    curl_multi_cleanup(multi);
}

void PkWeb::perform(CURLM *multi, const PkWebRequest &request, IPkWeb::Response &response)
{
    const std::string agent =
        !request.userAgent.empty()
            ? request.userAgent
            : pk_web_user_agent(request.appId, request.appVersion, request.osName, request.osVersion, request.extra);

    // The response object is reused for every request, so each field is reset. PK_WEB_FAILED is
    // the starting status, which lets the early returns below still deliver a proper failure.
    response.id = request.id;
    response.type = request.type;
    response.status = PK_WEB_FAILED;
    response.responseCode = 0;
    response.body.clear();
    response.sha256.clear();
    if (request.id == 0 || request.type == 0) return;
    CURL *easy = curl_easy_init();
    if (easy == nullptr) return;

    body.clear();
    bodyTooLarge = false;
    sink = request.sink;
    if (pk_sha256_new(&digest) != 0) {
        curl_easy_cleanup(easy);
        sink = nullptr;
        return;
    }

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Only web addresses, also after a redirect: a manifest or a server must
    // not send the client to a local file or another protocol, nor, for an
    // https-only request, to where anyone on the way may change the bytes.
    const char *schemes = request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    if (!trustedCertificates.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trustedCertificates.c_str());
    // Keeps libcurl from using signals for time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // A download may take as long as it needs; only its connection phase is limited.
    if (request.type != PK_WEB_DOWNLOAD) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
    if (!request.postBody.empty()) {
        // The size must be set before the body: COPYPOSTFIELDS copies that many bytes, and without
        // it would stop at the first zero byte.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.postBody.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.postBody.c_str());
    }
    // Both are needed: a user name with an empty password sends no authentication.
    if (!request.user.empty() && !request.password.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Asks for the body without compression, so that the file and the digest get the content's own
    // bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    if (request.sink != nullptr) {
        // libcurl calls the progress function only when this option is 0.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, pk_web_progress_callback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, pk_web_write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

    if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
        for (;;) {
            int transfers = 0;
            CURLMcode step = curl_multi_perform(multi, &transfers);
            // Waits only while something is still running; a transfer finished by this step goes
            // straight on to its result.
            if (step == CURLM_OK && transfers > 0) step = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
            const bool ok = step == CURLM_OK;
            if (ok) {
                std::lock_guard<std::mutex> lock(queueMutex);
                // Tested before the result is read, so a cancellation seen here wins even over a
                // transfer that has just completed.
                if (contains(cancelled, request.id) &&
                    std::any_of(queue.begin(), queue.end(),
                                [&](const PkWebRequest &r) { return r.id == request.id; })) {
                    response.status = PK_WEB_CANCELLED;
                    break;
                }
            }
            if (ok && worker.running() && transfers > 0) continue;
            if (ok && worker.running()) {
                CURLcode result = CURLE_FAILED_INIT;  // no finished message counts as a failure
                int left = 0;
                while (CURLMsg *message = curl_multi_info_read(multi, &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
                response.status = status_of(result);
                // Any HTTP answer counts as finished: a 404 gives PK_WEB_FINISHED with
                // responseCode 404, and judging the code is left to the listener.
                if (result == CURLE_OK) {
                    long code = 0;
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
                    response.responseCode = uint64_t(code < 0 ? 0 : code);
                } else if (bodyTooLarge) {
                    core_log(CORE_LOG_WARN, "services", "HTTP request %llu failed: the body passed %u bytes",
                             static_cast<unsigned long long>(request.id), PK_WEB_BODY_MAX);
                } else {
                    core_log(CORE_LOG_INFO, "services", "HTTP request %llu failed: %s",
                             static_cast<unsigned long long>(request.id),
                             errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
                }
                break;
            }
            // Reached on a libcurl multi error or a stop; after a stop run() discards the
            // response.
            response.status = PK_WEB_FAILED;
            break;
        }
        curl_multi_remove_handle(multi, easy);
    }
    curl_easy_cleanup(easy);
    sink = nullptr;
    // Made whatever the status, so after a broken transfer it covers only the part received; the
    // status has to be checked first.
    response.sha256 = pk_sha256_hex(&digest);
    // A body cut at the bound is no answer: none is handed on.
    if (!bodyTooLarge) response.body.swap(body);
    body.clear();
    body.shrink_to_fit();
}

size_t pk_web_write_callback(char *data, size_t size, size_t count, void *user)
{
    auto *web = static_cast<PkWeb *>(user);
    const size_t bytes = size * count;
    // A short count makes libcurl abort the transfer with a write error.
    if (web->digest.context == nullptr) return 0;
    // The body never exceeds the bound, so the subtraction cannot wrap. With 1,048,000 bytes held,
    // 576 more still fit and 577 end the transfer. A body going to a file has no such bound.
    if (web->sink == nullptr && bytes > PK_WEB_BODY_MAX - web->body.size()) {
        web->bodyTooLarge = true;
        return 0;
    }
    if (web->sink != nullptr) {
        // Held through fwrite, which is what makes cancel() wait for a write in progress.
        std::lock_guard<std::mutex> lock(web->sinkMutex);
        // The caller may have closed the file since cancel() returned.
        if (web->sinkRevoked) return 0;
        if (pk_sha256_update(&web->digest, data, bytes) != 0) return 0;
        return fwrite(data, 1, bytes, web->sink) == bytes ? bytes : 0;
    }
    if (pk_sha256_update(&web->digest, data, bytes) != 0) return 0;
    try {
        web->body.append(data, bytes);
    } catch (...) {
        return 0;  // no exception may cross libcurl
    }
    return bytes;
}

int pk_web_progress_callback(void *user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    auto *web = static_cast<PkWeb *>(user);
    // An exception must not pass through libcurl's C code. The result is 0 in any case, since
    // another value could abort the transfer.
    try {
        web->listeners.forEach([&](IPkWeb &listener) {
            listener.onWebProgress(uint64_t(total < 0 ? 0 : total), uint64_t(received < 0 ? 0 : received));
        });
    } catch (const std::exception &error) {
        core_log(CORE_LOG_ERROR, "services", "HTTP progress listener threw: %s", error.what());
    } catch (...) {
        core_log(CORE_LOG_ERROR, "services", "HTTP progress listener threw");
    }
    return 0;
}
