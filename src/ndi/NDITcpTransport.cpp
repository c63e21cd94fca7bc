#include "NDITcpTransport.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace ot {

namespace {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A command that the unit does not take within this long counts as not written.
const int kWriteTimeoutMs = 500;

}  // namespace

NDITcpTransport::NDITcpTransport() : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

NDITcpTransport::~NDITcpTransport() {
    stream.close();
    if (wakeFd >= 0) ::close(wakeFd);
}

bool NDITcpTransport::connect(const std::string& host, int port, int timeoutMs,
                              std::string& error) {
    stream.close();
    input.clear();
    linkFailed = false;
    peer = host + ":" + std::to_string(port);
    ACE_INET_Addr address;
    if (address.set(static_cast<u_short>(port), host.c_str(), 1, AF_INET) != 0) {
        error = "unknown host '" + host + "'";
        return false;
    }
    ACE_SOCK_Connector connector;
    const ACE_Time_Value bound(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    errno = 0;
    if (connector.connect(stream, address, &bound) == -1) {
        const int err = errno;
        // ETIME: our bound ran out; EWOULDBLOCK and ETIMEDOUT: the kernel's.
        if (err == ETIME || err == EWOULDBLOCK || err == ETIMEDOUT || err == 0)
            error = "no connection within " + std::to_string(timeoutMs) + " ms";
        else
            error = std::strerror(err);
        stream.close();
        return false;
    }
    // Commands are a few bytes each and every one waits for its reply: send at once.
    int on = 1;
    ::setsockopt(stream.get_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Reads wait with poll, so that wake can cut them short.
    stream.enable(ACE_NONBLOCK);
    return true;
}

void NDITcpTransport::wake() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the reader
}

void NDITcpTransport::fail(const char* what, int err) {
    if (!linkFailed && !quiet)
        std::cout << what << "\n  unit '" << peer
                  << "': " << (err == 0 ? "the unit closed the connection" : std::strerror(err))
                  << std::endl;
    linkFailed = true;
}

bool NDITcpTransport::write(const std::string& bytes) {
    if (linkFailed || stream.get_handle() == ACE_INVALID_HANDLE) return false;
    const int fd = stream.get_handle();
    const int64_t deadline = nowMs() + kWriteTimeoutMs;
    size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL: a unit that has gone gives EPIPE here, not SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail("error writing to the connection", errno);
            return false;
        }
        const int64_t remaining = deadline - nowMs();
        if (remaining <= 0) return false;
        struct pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(remaining)) < 0 && errno != EINTR) return false;
    }
    return true;
}

int NDITcpTransport::fill(int waitMs) {
    if (input.pending()) return input.end - input.start;
    input.clear();
    const int fd = stream.get_handle();
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, wakeFd >= 0 && waitMs != 0 ? 2 : 1, waitMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (fds[1].revents & POLLIN) {
        // Woken: the caller looks at its bound again.
        uint64_t count;
        ssize_t n = ::read(wakeFd, &count, sizeof count);
        (void)n;
    }
    if (fds[0].revents == 0) return 0;
    ssize_t n = ::recv(fd, input.data, sizeof input.data, 0);
    if (n > 0) {
        input.end = static_cast<int>(n);
        return input.end;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // 0: end of stream, the unit closed the connection; else reset or gone.
    fail("error reading from the connection", n == 0 ? 0 : errno);
    return -1;
}

int32_t NDITcpTransport::readLine(char* buffer, int32_t maxBytes) {
    if (maxBytes < 0) maxBytes = 0;
    buffer[0] = '\0';
    int32_t stored = readBlock(buffer, maxBytes, true);
    if (stored < 0) return -1;
    buffer[stored] = '\0';
    return stored;
}

bool NDITcpTransport::readBytes(char* buffer, int32_t count) {
    return readBlock(buffer, count, false) == count;
}

bool NDITcpTransport::discardInput(int32_t quietMs, int32_t maxMs) {
    if (linkFailed || stream.get_handle() == ACE_INVALID_HANDLE) return false;
    return input.drain(quietMs, maxMs, [this](int waitMs) { return fill(waitMs); }) >= 0;
}

int32_t NDITcpTransport::readBlock(char* buffer, int32_t maxBytes, bool line) {
    if (linkFailed || stream.get_handle() == ACE_INVALID_HANDLE) return -1;
    // The unit ends replies with a carriage return; callers see line ends
    // exchanged, as on the serial line.
    return input.read(buffer, maxBytes, line, true, replyTimeoutMs,
                      [this](int waitMs) { return fill(waitMs); });
}

}  // namespace ot
