#include "StatusServer.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ImagePng.h"
#include "StatusPage.h"
#include "ot/SessionRecorder.h"

namespace ot {

namespace {

// Threads of the HTTP server: the event streams plus room for requests.
constexpr int kThreads = StatusServer::kMaxStreams + 4;
// A browser that takes no data for this long is given up (its thread freed).
constexpr int kWriteTimeoutS = 2;
// The page's threads by name, for top -H and for measuring their CPU.
constexpr char kThreadName[] = "ot-status";

// The page's threads give way to tracking: a lower share of the processor
// (nice 10) when both want it, still plenty for a page that needs well under
// 1 % of a core. Not SCHED_IDLE: on a loaded machine that would starve the
// page, which then says NOT LIVE although the server is fine.
constexpr int kNice = 10;

// Once per thread, at its first request (the library starts the threads).
void nameThread() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    pthread_setname_np(pthread_self(), kThreadName);
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNice);
}

// A page's script sends this header with every command. A form on another
// web site cannot (a browser asks first, and nothing here answers), so a page
// elsewhere cannot start or stop a recording through the operator's browser.
constexpr char kCommandHeader[] = "X-Tracking-Server";

// A JSON string of `text`; bytes outside printable ASCII (a request's odd
// bytes echoed in a refusal) become '?', so the answer stays valid UTF-8.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += '\\';
        out += u < 0x20 || u > 0x7e ? '?' : c;
    }
    return out + "\"";
}

// A recording's file name as a visitor may give it: printable ASCII (it is
// shown on the page and in /api/status), no directory, not hidden.
bool plainFileName(const std::string& name) {
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

// Bodies above this are refused unread (the page sends none).
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Whether a command's Host header names this server as a page served from
// loopback sees it. A web site whose name is made to resolve to 127.0.0.1
// (DNS rebinding) counts as the page's own origin to the browser, but its
// requests carry the site's name. Servers on another address are an explicit
// choice whose names are not known here: any Host passes.
bool hostAllowed(const httplib::Request& req, bool loopbackOnly) {
    if (!loopbackOnly) return true;
    std::string host = req.get_header_value("Host");
    if (host.empty()) return true;  // HTTP/1.0 clients (curl -0) send none
    if (host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

void answer(httplib::Response& res, int status, bool ok, const std::string& message) {
    res.status = status;
    res.set_content(
        std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"message\":" + quoted(message) + "}",
        "application/json");
}

// About a second of the event stream.
constexpr int kSendBufferBytes = 64 * 1024;
// An idle stream gets a comment this often, so proxies and browsers keep it.
constexpr int kKeepAliveMs = 1000;

}  // namespace

// A snapshot with its JSON, rendered once by the first reader that needs it.
struct StatusServer::Published {
    std::shared_ptr<const StatusSnapshot> snapshot;
    std::once_flag once;
    std::string jsonText;
    const std::string& json() {
        std::call_once(once, [this] { jsonText = statusJson(*snapshot); });
        return jsonText;
    }
};

StatusServer::StatusServer() : http_(new httplib::Server) {
    auto empty = std::make_shared<StatusSnapshot>();
    latest_ = std::make_shared<Published>();
    latest_->snapshot = empty;
    http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http_->set_write_timeout(kWriteTimeoutS, 0);
    http_->set_keep_alive_timeout(2);
    // The page's requests have no bodies to speak of; the library would
    // otherwise read any body whole into memory before a handler sees it.
    http_->set_payload_max_length(kMaxBodyBytes);
    http_->set_socket_options([](int fd) {
        // SO_REUSEADDR, not the library's default SO_REUSEPORT: a second
        // server on the same port must fail, not share the port.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // A fixed send buffer (accepted sockets inherit it): a browser that
        // stops reading blocks its stream within a second or two, and is
        // then given up, instead of piling megabytes into the kernel.
        const int size = kSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    routes();
}

StatusServer::~StatusServer() { stop(); }

std::string StatusServer::listen(const std::string& host, int port) {
    errno = 0;
    if (port == 0) {
        port_ = http_->bind_to_any_port(host);
        if (port_ < 0) port_ = 0;
    } else if (http_->bind_to_port(host, port)) {
        port_ = port;
    }
    if (port_ == 0)
        return "cannot listen on " + host + ":" + std::to_string(port) +
               (errno ? std::string(": ") + std::strerror(errno) : std::string());
    listening_ = true;
    loopbackOnly_ = host == "127.0.0.1" || host == "localhost" || host == "::1";
    return {};
}

void StatusServer::start() {
    if (!listening_ || thread_.joinable()) return;
    served_ = false;
    thread_ = std::thread([this] {
        nameThread();
        http_->listen_after_bind();
        served_ = true;
    });
}

void StatusServer::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        // A stop before listen_after_bind entered its loop is lost: say it
        // again until the loop has returned (bounded by the slowest stream's
        // write time-out when the thread pool winds down).
        while (!served_.load()) {
            http_->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
    }
}

void StatusServer::publish(std::shared_ptr<const StatusSnapshot> snapshot) {
    auto p = std::make_shared<Published>();
    p->snapshot = std::move(snapshot);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        latest_ = std::move(p);
    }
    changed_.notify_all();
}

std::shared_ptr<StatusServer::Published> StatusServer::latest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return latest_;
}

std::shared_ptr<StatusServer::Published> StatusServer::waitNewer(uint64_t sequence,
                                                                 int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return stopping_ || latest_->snapshot->sequence > sequence; });
    return latest_;
}

void StatusServer::routes() {
    // The library's worker threads get their name with their first request.
    http_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        nameThread();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(statusPageHtml(), "text/html; charset=utf-8");
    });
    http_->Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(latest()->json(), "application/json");
    });
    http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        // The page's own streams are known here, not in the snapshot.
        res.set_content(statusMetrics(*latest()->snapshot) +
                            "# TYPE tracking_server_status_streams gauge\n"
                            "tracking_server_status_streams " +
                            std::to_string(streams_.load()) + "\n",
                        "text/plain; version=0.0.4");
    });
    http_->Get(R"(/image/(.+)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        auto snapshot = latest()->snapshot;
        for (const StatusSnapshot::Source& s : snapshot->sources) {
            if (s.row.label != name || !s.image) continue;
            std::shared_ptr<const std::string> png;
            {
                std::lock_guard<std::mutex> guard(pngMutex_);
                if (pngSource_ != name || pngNumber_ != s.imageNumber || !png_) {
                    png_ = std::make_shared<const std::string>(encodeImagePng(*s.image));
                    pngSource_ = name;
                    pngNumber_ = s.imageNumber;
                }
                png = png_;
            }
            if (png->empty()) break;
            res.set_header("Cache-Control", "no-store");
            res.set_content(*png, "image/png");
            return;
        }
        res.status = 404;
        res.set_content("no image from source '" + name + "'\n", "text/plain");
    });
    http_->Post("/api/recording/start",
                [this](const httplib::Request& req, httplib::Response& res) {
                    if (!req.has_header(kCommandHeader))
                        return answer(res, 403, false,
                                      std::string("commands need the header ") + kCommandHeader);
                    if (!hostAllowed(req, loopbackOnly_))
                        return answer(res, 403, false, "commands only from this computer's page");
                    const std::string name = req.get_param_value("file");
                    // A plain file name in the record directory, as for the OpenIGTLink
                    // command: a visitor does not choose where the server writes.
                    if (!plainFileName(name))
                        return answer(res, 400, false,
                                      "file '" + name +
                                          "' must be a plain file name (printable ASCII, no "
                                          "'/', not starting with '.'); it is written into " +
                                          recordDirectory_);
                    const std::string path = recordDirectory_ + "/" + name;
                    const std::string why = SessionRecorder::instance().start(path);
                    if (!why.empty()) return answer(res, 409, false, why);
                    answer(res, 200, true, "recording to " + path);
                });
    http_->Post("/api/recording/stop", [this](const httplib::Request& req,
                                              httplib::Response& res) {
        if (!req.has_header(kCommandHeader))
            return answer(res, 403, false,
                          std::string("commands need the header ") + kCommandHeader);
        if (!hostAllowed(req, loopbackOnly_))
            return answer(res, 403, false, "commands only from this computer's page");
        SessionRecorder& recorder = SessionRecorder::instance();
        const std::string file = recorder.fileName();
        const std::string why = recorder.stop();
        if (!why.empty()) return answer(res, 409, false, why);
        answer(res, 200, true,
               "recorded " + std::to_string(recorder.bytesWritten()) + " bytes to " + file);
    });
    http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (++streams_ > kMaxStreams) {
            --streams_;
            res.status = 503;
            res.set_content("too many status streams open\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        auto sent = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sent](size_t, httplib::DataSink& sink) {
                auto p = waitNewer(*sent, kKeepAliveMs);
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (stopping_) {
                        sink.done();
                        return true;
                    }
                }
                if (p->snapshot->sequence <= *sent) {
                    static const char kComment[] = ": idle\n\n";
                    return sink.write(kComment, sizeof kComment - 1);
                }
                *sent = p->snapshot->sequence;
                const std::string& json = p->json();
                std::string message;
                message.reserve(json.size() + 8);
                message += "data: ";
                message += json;
                message += "\n\n";
                return sink.write(message.data(), message.size());
            },
            [this](bool) { --streams_; });
    });
}

}  // namespace ot
