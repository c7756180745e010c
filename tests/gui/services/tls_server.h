// An https server on 127.0.0.1 for the HTTP client's tests: a throwaway
// self-signed certificate for the address, written to a PEM file that a
// client may be told to trust, and one connection at a time, each answered
// with what the handler makes of the request's path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

// Builds the key, certificate and listening socket in the constructor, then hands accepted
// connections to one background thread. That thread completes the handshake, reads a request up to
// its blank line, passes the path to the handler and writes back the string it returns. The
// handler runs on that thread, so state it shares with a test needs its own synchronisation. Check
// running() before using base(), since a failed setup throws nothing and leaves the port at 0.
class TlsTestServer {
public:
    using Handler = std::function<std::string(const std::string &path)>;

    explicit TlsTestServer(Handler handler) : handler_(std::move(handler))
    {
        if (!makeCertificate()) return;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        // sin_port was left 0, so the kernel picked a free port and getsockname read it back. It
        // is stored before the thread starts and not changed after.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsTestServer()
    {
        // The thread uses the listener, the context and the handler, so it must be joined before
        // they go. The join waits for the current poll, at most 50 ms, or for the connection being
        // served.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        // These three accept null, so a setup that stopped halfway is cleaned up here too.
        SSL_CTX_free(context_);
        X509_free(certificate_);
        EVP_PKEY_free(key_);
        if (!certificatePath_.empty()) remove(certificatePath_.c_str());
    }
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    bool running() const { return port_ != 0; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The certificate as a PEM file, for CURLOPT_CAINFO.
    const std::string &certificatePath() const { return certificatePath_; }
    // Requests whose handshake completed, since the start.
    int handshakes() const { return handshakes_.load(); }

    // A whole answer with a body and extra header lines.
    static std::string answer(int code, const char *reason, const std::string &body, const std::string &extra = "")
    {
        // Each line in extra must bring its own CRLF, as "X-A: 1\r\n" does, because the blank line
        // that ends the headers follows directly.
        return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

private:
    bool makeCertificate()
    {
        key_ = EVP_EC_gen("P-256");
        certificate_ = X509_new();
        if (key_ == nullptr || certificate_ == nullptr) return false;
        // Versions count from zero: 2 means X.509 v3, which extensions require.
        X509_set_version(certificate_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
        // Valid from a minute ago until an hour from now.
        X509_gmtime_adj(X509_getm_notBefore(certificate_), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate_), 3600);
        X509_set_pubkey(certificate_, key_);
        X509_NAME *name = X509_get_subject_name(certificate_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(certificate_, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, certificate_, certificate_, nullptr, nullptr, 0);
        // Clients match an IP address against the alternative name, and CA:TRUE lets the
        // certificate act as its own issuer.
        for (const auto &[id, value] : {std::pair<int, const char *>{NID_subject_alt_name, "IP:127.0.0.1"},
                                        std::pair<int, const char *>{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &v3, id, value);
            if (extension == nullptr) return false;
            // X509_add_ext stores a copy, so ours is still to be freed.
            X509_add_ext(certificate_, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes after every field and extension is set, because the signature covers them
        // all.
        if (X509_sign(certificate_, key_, EVP_sha256()) <= 0) return false;
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr || SSL_CTX_use_certificate(context_, certificate_) != 1 ||
            SSL_CTX_use_PrivateKey(context_, key_) != 1)
            return false;
        char path[] = "/tmp/veltrana-tls-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return false;
        FILE *file = fdopen(fd, "w");
        if (file == nullptr) {
            close(fd);
            return false;
        }
        // Recorded before the write, so the destructor removes the file even if writing fails.
        certificatePath_ = path;
        const bool written = PEM_write_X509(file, certificate_) == 1;
        fclose(file);
        return written;
    }

    void serve()
    {
        while (!stopping_) {
            pollfd p = {listener_, POLLIN, 0};
            // The timeout lets the loop notice stopping_ when no client connects.
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SSL *ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            // A client that refuses the certificate fails here: it is not counted and the handler
            // is not called.
            if (SSL_accept(ssl) == 1) {
                handshakes_++;
                std::string request;
                char chunk[1024];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, chunk, sizeof(chunk));
                    if (n <= 0) break;
                    request.append(chunk, size_t(n));
                }
                // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, giving "/a". With
                // an empty request npos + 1 wraps to 0 and the handler gets an empty path.
                const size_t start = request.find(' ') + 1;
                const std::string reply = handler_(request.substr(start, request.find(' ', start) - start));
                for (size_t sent = 0; sent < reply.size();) {
                    const int n = SSL_write(ssl, reply.data() + sent, int(reply.size() - sent));
                    if (n <= 0) break;
                    sent += size_t(n);
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(fd);
        }
    }

    Handler handler_;
    EVP_PKEY *key_ = nullptr;
    X509 *certificate_ = nullptr;
    SSL_CTX *context_ = nullptr;
    std::string certificatePath_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};
