// A whole update through the real HTTP client: the offer handed in by the
// main window's check, "Yes", the installer fetched from a small https
// server on 127.0.0.1 (the client trusts its certificate), its digest
// checked, and the file left complete in the data folder; a package that
// would come over plain http is refused.
#include <arpa/inet.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "gui/services/tls_server.h"
#include "toolkit/info.h"
#include "info_test_support.h"
#include "services/digest.h"
#include "windows/info/update_dialog.h"

namespace {

// The client waits a moment before each transfer so that a caller may
// cancel first; the suite does not need that wait.
struct WebAccess : PkWeb {
    static void noGrace(PkWeb &web) { web.*(&WebAccess::graceMs) = 0; }
    static void trust(PkWeb &web, const std::string &certificates)
    {
        web.*(&WebAccess::trustedCertificates) = certificates;
    }
    // Whether the queued request `id` may speak plain http; -1 when it is
    // not queued.
    static int allowsHttp(PkWeb &web, uint64_t id)
    {
        std::lock_guard<std::mutex> lock(web.*(&WebAccess::queueMutex));
        for (const PkWebRequest &r : web.*(&WebAccess::queue))
            if (r.id == id) return r.httpsOnly ? 0 : 1;
        return -1;
    }
};

// Serves one body over https to every GET until stopped.
TlsTestServer::Handler one_file(const std::string &body)
{
    return [body](const std::string &) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
}

// Serves one body over plain http to every GET until stopped, counting them.
class OneFileServer {
public:
    explicit OneFileServer(std::string body) : body(std::move(body))
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~OneFileServer()
    {
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(listener);
    }

    int port = 0;
    std::atomic<int> served{0};

private:
    void serve()
    {
        while (!stopping) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(client, chunk, sizeof(chunk), 0);
                if (got <= 0) break;
                request.append(chunk, size_t(got));
            }
            served++;
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            const std::string reply = head + body;
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
            close(client);
        }
    }

    std::string body;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

std::string sha256_of(const std::string &bytes)
{
    PkSha256Holder holder;
    if (pk_sha256_new(&holder) != 0) return std::string();
    pk_sha256_update(&holder, bytes.data(), bytes.size());
    return pk_sha256_hex(&holder);
}

// The main window's check response offering version 7.5 at the link. The
// dialog starts at the offer, so it never asks the real site.
IPkWeb::Response offer(const std::string &url, const std::string &sha256)
{
    IPkWeb::Response response;
    response.type = PK_WEB_REQUEST;
    response.status = PK_WEB_FINISHED;
    response.responseCode = 200;
    response.body = "{\"version\": 1, \"subject\": [{\"os\": \"" PK_UPDATE_OS "\", \"cpu\": \"" +
                    UpdateDialog::processorWord() + "\", \"product\": \"" + VeltranaAppInfo().webAppId() +
                    "\", \"method\": \"link\", \"url\": \"" + url + "\", \"sha256\": \"" +
                    sha256 + "\", \"type\": \"bin\", \"major\": 7, \"minor\": 5}]}";
    return response;
}

class Download : public infotest::InfoGtk {
protected:
    void SetUp() override
    {
        InfoGtk::SetUp();
        if (IsSkipped()) return;
        folder = infotest::scratch_data_folder();
        ASSERT_FALSE(folder.empty());
        WebAccess::noGrace(*PkWeb::instance());
    }
    // The client's worker, trusting the server's certificate: set before
    // the worker starts, since the worker reads it.
    static void startTrusting(const TlsTestServer &server)
    {
        WebAccess::trust(*PkWeb::instance(), server.certificatePath());
        PkWeb::instance()->start();
    }
    void TearDown() override
    {
        PkWeb::instance()->stop();
        WebAccess::trust(*PkWeb::instance(), "");
        if (!folder.empty()) std::filesystem::remove_all(folder);
        InfoGtk::TearDown();
    }

    // Accepts the offer of the package at `link`, lets the download end and
    // closes the window; the stage it ended in, and in `content` what the
    // update's file held then.
    int downloadAndClose(const std::string &link, const std::string &digest, std::string *content = nullptr)
    {
        auto dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
        if (!dialog) return -1;
        dialog->packaged = true;
        dialog->response = offer(link, digest);
        UpdateDialog *shown = dialog.get();
        int stage = 0;
        Glib::signal_timeout().connect(
            [&, shown] {
                if (!shown->get_visible()) return true;
                if (shown->stage == PK_UPDATE_OFFER) {
                    shown->updateButton->clicked();
                    return true;
                }
                if (shown->stage == PK_UPDATE_DOWNLOADING) return true;
                stage = shown->stage;
                if (content != nullptr) {
                    std::ifstream file(folder + "/update.bin", std::ios::binary);
                    content->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                }
                shown->close();
                return false;
            },
            10);
        PiApplication::runDialog(gtkApp, dialog);
        return stage;
    }

    std::string folder;
};

TEST_F(Download, TheInstallerArrivesVerified)
{
    std::string installer(300 * 1024, '\0');
    for (size_t i = 0; i < installer.size(); i++) installer[i] = char(i * 7 + i / 251);
    TlsTestServer server(one_file(installer));
    ASSERT_TRUE(server.running());
    startTrusting(server);
    const std::string url = server.base() + "/installer.bin";

    auto dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
    ASSERT_TRUE(dialog);
    // As the installed program: the download is offered for installing.
    dialog->packaged = true;
    dialog->response = offer(url, sha256_of(installer));

    int downloaded = 0;
    Glib::ustring bar;
    UpdateDialog *shown = dialog.get();
    int step = 0;
    Glib::signal_timeout().connect(
        [&, shown] {
            if (!shown->get_visible()) return true;
            if (step == 0 && shown->stage == PK_UPDATE_OFFER) {
                shown->updateButton->clicked();
                step = 1;
            } else if (step == 1 && shown->stage != PK_UPDATE_DOWNLOADING) {
                downloaded = shown->stage;
                bar = shown->downloadProgress->get_text();
                shown->cancelButton->clicked();  // "No": the user declines to install
                return false;
            }
            return true;
        },
        10);
    PiApplication::runDialog(gtkApp, dialog);
    EXPECT_EQ(downloaded, PK_UPDATE_DOWNLOADED);
    EXPECT_EQ(bar, "100 %");
    EXPECT_FALSE(std::filesystem::exists(folder + "/update.bin")) << "declined: the file is deleted";
}

TEST_F(Download, ClosingTheWindowKeepsTheCompleteFile)
{
    const std::string installer(5000, 'x');
    TlsTestServer server(one_file(installer));
    ASSERT_TRUE(server.running());
    startTrusting(server);
    std::string content;
    EXPECT_EQ(downloadAndClose(server.base() + "/f", sha256_of(installer), &content), PK_UPDATE_DOWNLOADED);
    EXPECT_EQ(content, installer) << "the file was closed after the last byte";
    EXPECT_TRUE(std::filesystem::exists(folder + "/update.bin")) << "closing the window keeps it";
}

// The manifest and every kind of package link are asked for over https
// alone (the worker is not started, so nothing leaves the process).
TEST_F(Download, TheCheckAndTheDownloadsAreHttpsOnly)
{
    FILE *sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    const uint64_t ids[] = {
        UpdateDialog::startSilentCheck(),
        UpdateDialog::startDownload("link", "https://127.0.0.1:9/update.bin", sink),
        UpdateDialog::startDownload("googledrive", "https://drive.example/file/d/abc/view", sink),
        UpdateDialog::startDownload("dropbox", "https://dropbox.example/s/x/update.bin?dl=0", sink),
    };
    for (uint64_t id : ids) {
        SCOPED_TRACE(id);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(WebAccess::allowsHttp(*PkWeb::instance(), id), 0);
        PkWeb::instance()->cancel(id);
    }
    fclose(sink);
}

// The package must come over https: a link to plain http, or an https link
// that redirects there, ends in the update's failure, no byte of it
// arrives, and the plain server is never asked, even with the right digest.
TEST_F(Download, APackageOverPlainHttpIsRefused)
{
    const std::string installer(5000, 'y');
    OneFileServer plain(installer);
    ASSERT_NE(plain.port, 0);
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.port) + "/f";
    TlsTestServer secure([&](const std::string &) {
        return TlsTestServer::answer(302, "Found", "", "Location: " + plainUrl + "\r\n");
    });
    ASSERT_TRUE(secure.running());
    startTrusting(secure);
    for (const std::string &link : {plainUrl, secure.base() + "/f"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(downloadAndClose(link, sha256_of(installer)), PK_UPDATE_FAILED);
        const std::string kept = folder + "/update.bin";
        EXPECT_TRUE(!std::filesystem::exists(kept) || std::filesystem::file_size(kept) == 0)
            << "no byte of the package arrived";
    }
    EXPECT_EQ(plain.served.load(), 0);
}

}  // namespace
