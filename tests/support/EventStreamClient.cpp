/*
 * Opens a loopback HTTP connection and requests the /events stream. With read true, a thread polls
 * the socket and counts event markers and bytes until it is stopped or the server closes. With
 * read false, it shrinks the receive buffer and never reads. A failed connect or send leaves fd_
 * at -1, which connected() reports.
 */
#include "EventStreamClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

EventStreamClient::EventStreamClient(int port, bool read) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (!read) {
        // A small window, so the server's writes block within seconds.
        const int size = 4096;
        // Set before connect so that the window advertised at connection time is already small.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Started only after the request is sent. A client that does not read never gets a thread, and
    // the destructor skips the join.
    if (read) reader_ = std::thread(&EventStreamClient::readLoop, this);
}

EventStreamClient::~EventStreamClient() {
    // The reader polls with a 100 ms timeout, so it sees stop_ and the join returns within about
    // that time.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

void EventStreamClient::readLoop() {
    char buffer[65536];
    // "data: " may straddle two reads: keep the tail of the last one.
    std::string tail;
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        bytes_ += n;
        // Joining the tail with the new bytes finds a marker that was split between two reads.
        std::string text = tail + std::string(buffer, static_cast<std::size_t>(n));
        // Each "\ndata: " counts as one event. A marker at the very start of the stream has no
        // newline before it and is not counted.
        for (std::size_t at = text.find("\ndata: "); at != std::string::npos;
             at = text.find("\ndata: ", at + 1))
            ++events_;
        // Eight bytes is more than the 7-byte marker, so any partial marker at the end is kept.
        tail = text.size() > 8 ? text.substr(text.size() - 8) : text;
        // A match inside the kept tail is counted again next time: drop it.
        if (tail.find("\ndata: ") != std::string::npos) tail.clear();
    }
}
