/*
 * Connects a raw TCP client to an OpenIGTLink server on loopback. When reading, it runs readLoop()
 * on its own thread, which reads each header and body, decodes the header with the library's C
 * functions and appends a Received record under mutex_. Callers take copies through messages() or
 * poll with waitFor(). stop_ tells the reader to end, and closed_ records that the server ended
 * the stream. The free functions build requests with the library and pick fields out of received
 * bodies.
 */
#include "IgtlTestClient.h"

#include <arpa/inet.h>
#include <igtlStatusMessage.h>
#include <igtl_header.h>
#include <igtl_util.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Subprocess.h"

// Uses the system clock, not a steady one, so arrival times can be subtracted from times another
// process wrote, as FrameLatency::of does with the simulator's reply times.
double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

IgtlTestClient::IgtlTestClient(int port, bool read, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On any failure fd_ stays -1 and no reader starts, so connected() is false.
    if (fd < 0) return;
    // The buffer size must be set before connect because TCP agrees its window scaling in the
    // handshake.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    // The reader starts only after fd_ is set, since readLoop reads fd_.
    if (read) reader_ = std::thread(&IgtlTestClient::readLoop, this);
}

IgtlTestClient::~IgtlTestClient() {
    // stop_ is set first, so a read ended by the shutdown below does not mark closed_. shutdown
    // wakes a recv that is blocked.
    stop_.store(true);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    // Closing after the join means the reader never uses a descriptor that is already closed.
    if (fd_ >= 0) ::close(fd_);
}

bool IgtlTestClient::send(const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // Zero or an error ends the write. MSG_NOSIGNAL turns a closed peer into EPIPE instead of
        // SIGPIPE.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool readFully(int fd, unsigned char* data, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 100 ms slices lets stop_ be noticed within about 100 ms when nothing arrives.
        // A poll error falls through to recv.
        if (::poll(&p, 1, 100) == 0) {
            if (stop.load()) return false;
            continue;
        }
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The library's C layer: its C++ objects come from a factory that is not
// safe to use from two threads at once.
void IgtlTestClient::readLoop() {
    while (!stop_.load()) {
        Received r;
        r.header.resize(IGTL_HEADER_SIZE);
        if (!readFully(fd_, r.header.data(), r.header.size(), stop_)) break;
        igtl_header h;
        // The raw bytes are copied into the struct, then turned from network to host byte order.
        std::memcpy(&h, r.header.data(), sizeof h);
        igtl_header_convert_byte_order(&h);
        r.type.assign(h.name, strnlen(h.name, sizeof h.name));
        r.name.assign(h.device_name, strnlen(h.device_name, sizeof h.device_name));
        // The upper 32 bits hold seconds and the lower 32 a binary fraction of a second. Seconds 2
        // with a fraction of half a second gives 2500 ms.
        const double seconds = static_cast<double>(h.timestamp >> 32);
        const double nanoseconds =
            igtl_frac_to_nanosec(static_cast<igtl_uint32>(h.timestamp & 0xffffffffu));
        r.timeMs = seconds * 1000.0 + nanoseconds / 1e6;
        r.body.resize(static_cast<std::size_t>(h.body_size));
        // A body_size of 0 skips the read. arrivalMs is taken only after the last body byte.
        if (!r.body.empty() && !readFully(fd_, r.body.data(), r.body.size(), stop_)) break;
        r.arrivalMs = wallMs();
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.push_back(std::move(r));
    }
    // closed_ is set only when the loop ended without a stop request, that is by end of stream or
    // an error on the server's side.
    if (!stop_.load()) closed_.store(true);
}

std::vector<IgtlTestClient::Received> IgtlTestClient::messages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy taken under the lock, so callers can use it while the reader keeps appending.
    return messages_;
}

bool IgtlTestClient::waitFor(int timeoutMs,
                             const std::function<bool(const std::vector<Received>&)>& pred) const {
    // Each check takes a fresh copy of the messages.
    return waitUntil(timeoutMs, [&] { return pred(messages()); });
}

bool IgtlTestClient::drainAndCheckClosed() {
    unsigned char buffer[65536];
    for (;;) {
        // A non-blocking recv that throws away the data and loops until nothing more is waiting.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // 0 is an orderly close; other errors, such as a reset, also count as closed.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed_.store(true);
            return true;
        }
        // EAGAIN means everything has been read and the connection is still open; EINTR is
        // reported the same way.
        if (n < 0) return false;
    }
}

std::vector<unsigned char> packedBytes(igtl::MessageBase& message) {
    // Pack() fills a buffer the message owns, so its bytes are copied out.
    message.Pack();
    auto* p = static_cast<unsigned char*>(message.GetPackPointer());
    return std::vector<unsigned char>(p, p + message.GetPackSize());
}

void transformTranslation(const std::vector<unsigned char>& body, double t[3]) {
    for (int i = 0; i < 3; ++i) {
        uint32_t bits = 0;
        // Reads big-endian bytes at 36 + 4i, which are floats 9 to 11 of the 12. With a body
        // shorter than 48 bytes, bits stays 0 and every component is 0.0.
        for (int b = 0; b < 4 && body.size() >= 48; ++b) bits = (bits << 8) | body[36 + 4 * i + b];
        float f;
        std::memcpy(&f, &bits, 4);
        t[i] = f;
    }
}

int igtlServerPort(const Subprocess& server, int timeoutMs) {
    const std::string key = "listening on ";
    int port = 0;
    waitUntil(timeoutMs, [&] {
        const std::string err = server.err();
        const std::size_t at = err.find(key);
        const std::size_t end = at == std::string::npos ? at : err.find('\n', at);
        if (end == std::string::npos) return false;
        const std::size_t colon = err.rfind(':', end);
        port = std::atoi(err.substr(colon + 1, end - colon - 1).c_str());
        return true;
    });
    return port;
}

std::vector<unsigned char> getStatusRequest(const std::string& name) {
    igtl::GetStatusMessage::Pointer m = igtl::GetStatusMessage::New();
    m->SetDeviceName(name.c_str());
    return packedBytes(*m);
}

int statusCode(const std::vector<unsigned char>& body) {
    // The code is a big-endian 16-bit number: bytes 0x00 0x10 give 16.
    return body.size() < 2 ? -1 : body[0] * 256 + body[1];
}

std::vector<std::string> trackingDataNames(const std::vector<unsigned char>& body) {
    std::vector<std::string> names;
    // A trailing element shorter than 70 bytes is ignored. Each name is cut at its first zero or
    // at 20 bytes.
    for (std::size_t at = 0; at + 70 <= body.size(); at += 70)
        names.emplace_back(reinterpret_cast<const char*>(&body[at]),
                           strnlen(reinterpret_cast<const char*>(&body[at]), 20));
    return names;
}
