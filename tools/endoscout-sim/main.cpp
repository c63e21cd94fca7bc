// EndoScout tracker simulator: the device side of the EndoScout TCP protocol on
// loopback. Every carriage return received is answered with one block: a 16-byte
// '#' header block first, then 89-byte data records of a pose moving on a circle.
// Run with --help for the options.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Simulates the tracker end of the protocol on 127.0.0.1. main parses options, opens a listening
// socket and prints the bound port, then accepts one client at a time and hands each to
// Simulator::serve until the client leaves or SIGINT or SIGTERM arrives. serve counts carriage
// returns as pending requests and answers each one when the rate allows: first the header block,
// then records built by poseOf and formatRecord and sent by sendRecord. The signal handler sets
// stopRequested and writes to a self-pipe whose read end sits in every poll, so a blocked wait
// wakes at once. Record numbers, request counts, the header flag and the next answer time live in
// the Simulator and carry across connections.
constexpr size_t kHeaderSize = 16;
// Each record always leaves as exactly this many bytes, zero-padded by formatRecord. The cut and
// stall options send the first 44 bytes of it (sizeof block / 2) on their own.
constexpr size_t kRecordSize = 89;
// Only this byte counts as a request. Every other received byte is read and dropped.
constexpr char kRequest = '\r';

struct Options {
    // 0 lets bind pick any free port, and main prints the port it chose.
    long port = 0;
    long sensor = 1;
    double rate = 0.0;     // answers per second; 0 answers at once
    double radius = 50.0;  // of the circle in x and y, millimetres
    long steps = 100;      // records per turn of the circle
    // Each count from here on is 0 for off. The *Every counts run over the simulator's life:
    // records for malformed, garbage and stall, requests for ignore. The *After counts run over
    // records on the current connection.
    long malformedEvery = 0;
    long closeAfter = 0;
    long silentAfter = 0;
    long garbageEvery = 0;
    long cutAfter = 0;
    bool headerOnce = false;
    long ignoreEvery = 0;
    long stallEvery = 0;
    std::string logPath;
};

const char kUsage[] =
    "usage: endoscout-sim [options]\n"
    "  --port N             TCP port on 127.0.0.1 (default 0: any free port)\n"
    "  --sensor N           sensor number after DATA (0..999, default 1)\n"
    "  --rate HZ            answer a request no earlier than 1/HZ s after the previous\n"
    "                       answer (default 0: unlimited)\n"
    "  --radius MM          radius of the circle in x and y (0..1000, default 50)\n"
    "  --steps N            records per turn of the circle (default 100)\n"
    "  --malformed-every N  every Nth record carries only eight values\n"
    "  --close-after N      close the connection after N records, then accept again\n"
    "  --silent-after N     after N records on a connection, read requests but answer none\n"
"  --garbage-every N    every Nth record is replaced by 89 bytes of random garbage\n"
    "  --cut-after N        after N records on a connection, send half a record and close\n"
    "  --header-once        send the '#' header block on the first connection only\n"
    "  --ignore-every N     every Nth request is read but never answered (a lost request)\n"
    "  --stall-every N      every Nth record leaves in two halves 1.5 s apart\n"
    "  --log FILE           one line per record sent: seq send_ms x y z valid\n"
    "The first line on standard output is 'port N'. z of record k is k (1, 2, 3, ...),\n"
    "counted over the simulator's life, so events can be matched to log lines.\n";

// Set only by onSignal. Each loop checks it after waking, so a signal ends closeGracefully, serve
// and the accept loop in turn.
volatile sig_atomic_t stopRequested = 0;
// Self-pipe: onSignal writes a byte to [1], and [0] is polled next to each socket so a signal
// wakes a poll that would otherwise block. Nothing reads [0], so once written it stays readable.
int wakePipe[2] = {-1, -1};

// Calls only write, which is async-signal-safe. errno is saved and restored because write may
// change it under the interrupted code. The pipe is non-blocking, so when it is full the write
// simply fails, and the byte already there still wakes every poll.
void onSignal(int) {
    stopRequested = 1;
    int saved = errno;
    ssize_t ignored = write(wakePipe[1], "x", 1);
    (void)ignored;
    errno = saved;
}

// Used for the rate gap and the close deadline, so wall-clock changes do not affect them.
double monotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Wall-clock milliseconds since the Unix epoch, used for the log's send_ms column.
double realtimeMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Accepts only a complete decimal string within [min, max]. An empty string, trailing text or
// overflow (errno ERANGE) returns false and leaves out unchanged.
bool parseLong(const char* text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// The range test is written in negated form so that NaN, which fails every comparison, is rejected
// as well.
bool parseDouble(const char* text, double min, double max, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    out = v;
    return true;
}

// Returns false after printing why when the command line is wrong.
bool parseOptions(int argc, char** argv, Options& o) {
    // The values start at 1, so getopt_long's return value, which is the option's val, can index
    // longOptions[c - 1]. An unknown option returns '?' and falls to default.
    enum {
        kPort = 1,
        kSensor,
        kRate,
        kRadius,
        kSteps,
        kMalformed,
        kClose,
        kSilent,
        kHeaderOnce,
        kLog,
        kGarbage,
        kCut,
        kIgnore,
        kStall,
        kHelp
    };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, kPort},
        {"sensor", required_argument, nullptr, kSensor},
        {"rate", required_argument, nullptr, kRate},
        {"radius", required_argument, nullptr, kRadius},
        {"steps", required_argument, nullptr, kSteps},
        {"malformed-every", required_argument, nullptr, kMalformed},
        {"close-after", required_argument, nullptr, kClose},
        {"silent-after", required_argument, nullptr, kSilent},
        {"header-once", no_argument, nullptr, kHeaderOnce},
        {"log", required_argument, nullptr, kLog},
        {"garbage-every", required_argument, nullptr, kGarbage},
        {"cut-after", required_argument, nullptr, kCut},
        {"ignore-every", required_argument, nullptr, kIgnore},
        {"stall-every", required_argument, nullptr, kStall},
        {"help", no_argument, nullptr, kHelp},  // in the enum's order: errors name longOptions[c - 1]
        {nullptr, 0, nullptr, 0}};
    const long kCountMax = 1000000000L;
    int c;
    // The short-option string is empty, so only long options are accepted.
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case kPort:
                ok = parseLong(optarg, 0, 65535, o.port);
                break;
            case kSensor:
                ok = parseLong(optarg, 0, 999, o.sensor);
                break;
            case kRate:
                ok = parseDouble(optarg, 0.0, 1e6, o.rate);
                break;
            case kRadius:
                ok = parseDouble(optarg, 0.0, 1000.0, o.radius);
                break;
            case kSteps:
                ok = parseLong(optarg, 1, kCountMax, o.steps);
                break;
            case kMalformed:
                ok = parseLong(optarg, 0, kCountMax, o.malformedEvery);
                break;
            case kClose:
                ok = parseLong(optarg, 0, kCountMax, o.closeAfter);
                break;
            case kSilent:
                ok = parseLong(optarg, 0, kCountMax, o.silentAfter);
                break;
            case kGarbage:
                ok = parseLong(optarg, 0, kCountMax, o.garbageEvery);
                break;
            case kCut:
                ok = parseLong(optarg, 0, kCountMax, o.cutAfter);
                break;
            case kIgnore:
                ok = parseLong(optarg, 0, kCountMax, o.ignoreEvery);
                break;
            case kStall:
                ok = parseLong(optarg, 0, kCountMax, o.stallEvery);
                break;
            case kHeaderOnce:
                o.headerOnce = true;
                break;
            case kLog:
                o.logPath = optarg;
                break;
            case kHelp:
                std::fputs(kUsage, stdout);
                // --help prints to stdout and exits at once, so options after it are never
                // checked.
                std::exit(0);
            default:
                std::fputs(kUsage, stderr);
                return false;
        }
        // Only cases with a required argument can set ok to false, so optarg here is the rejected
        // text.
        if (!ok) {
            std::fprintf(stderr, "endoscout-sim: bad value '%s' for --%s\n", optarg,
                         longOptions[c - 1].name);
            return false;
        }
    }
    // GNU getopt_long moves non-option words to the end, so any word left at optind is a stray
    // argument.
    if (optind < argc) {
        std::fprintf(stderr, "endoscout-sim: unexpected argument '%s'\n%s", argv[optind], kUsage);
        return false;
    }
    return true;
}

// Position in millimetres plus a unit quaternion for the orientation.
struct Pose {
    double x, y, z;
    double q[4];  // x, y, z, w
};

// Record k sits at angle 2*pi*k/steps on the circle, turned by the same angle about z.
Pose poseOf(long seq, const Options& o) {
    // seq % steps wraps the angle once per turn, while z keeps growing with seq. Example: steps
    // 100 and seq 25 give angle pi/2, so x prints as 0.000, y = radius, z = 25 and q = (0, 0,
    // 0.707107, 0.707107).
    const double angle = 2.0 * M_PI * static_cast<double>(seq % o.steps) / o.steps;
    return Pose{o.radius * std::cos(angle),
                o.radius * std::sin(angle),
                static_cast<double>(seq),
                {0.0, 0.0, std::sin(angle / 2), std::cos(angle / 2)}};
}

// A record padded with zero bytes. The malformed form stops after the seven pose
// values, so a client's nine-conversion scan gets only eight.
void formatRecord(char (&block)[kRecordSize], long sensor, const Pose& p, bool malformed) {
    char text[160];
    // The sensor number is joined directly to DATA. Positions are printed to three decimals and
    // quaternion parts to six.
    int n = std::snprintf(text, sizeof text, "DATA%ld %.3f %.3f %.3f %.6f %.6f %.6f %.6f", sensor,
                          p.x, p.y, p.z, p.q[0], p.q[1], p.q[2], p.q[3]);
    // Only the well-formed record gets the trailing " 0 0000" fields.
    if (!malformed) n += std::snprintf(text + n, sizeof text - n, " 0 0000");
    // The option bounds keep a record within 89 bytes for the first 10^9 records.
    if (n < 0 || static_cast<size_t>(n) > kRecordSize) {
        std::fprintf(stderr, "endoscout-sim: record longer than %zu bytes: %s\n", kRecordSize,
                     text);
        std::exit(1);
    }
    // The bytes after the text stay zero and serve as the padding. The text's own terminator is
    // not copied.
    std::memset(block, 0, sizeof block);
    std::memcpy(block, text, static_cast<size_t>(n));
}

// Sends all of `data`; false when the peer is gone or a stop signal arrived.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            // An interrupted send is retried unless a stop signal caused the interruption, in
            // which case it returns false.
            if (errno == EINTR && !stopRequested) continue;
            return false;
        }
        // After a partial send the pointer advances, and the loop repeats until every byte is
        // accepted.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Ends our side with a FIN and waits (bounded) for the client to close its side.
// Closing with requests still unread would send a reset instead, which a client
// sees as a receive error rather than an end of stream.
void closeGracefully(int fd) {
    // SHUT_WR sends the FIN but keeps the socket readable, so the loop below can drain incoming
    // requests.
    shutdown(fd, SHUT_WR);
    // Waits at most about 3 s. A client that keeps sending keeps the loop reading until the
    // deadline.
    const double deadline = monotonicSeconds() + 3.0;
    while (!stopRequested) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        // The +1 ms stops a sub-millisecond remainder from becoming a 0 ms timeout, which would
        // end the wait before the deadline.
        int r = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        // Ends on a timeout, on a poll error, or when only the wake pipe is ready, which means a
        // stop.
        if (r <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // n == 0 is the client closing its own side, the normal end. The caller then closes the
        // socket.
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
}

// One instance serves every accepted connection in turn. Its fields keep the state that must
// survive reconnects.
class Simulator {
public:
    // Holds a reference to the options, so they must outlive the simulator. The log file is not
    // owned; main closes it.
    Simulator(const Options& o, FILE* log) : opt_(o), log_(log) {}

    // Serves one connection until the client leaves, the connection is closed
    // on purpose, or a stop signal arrives.
    void serve(int fd) {
        // With --header-once, a later connection starts as if the header were already sent.
        // Otherwise each connection answers its first request with the header.
        bool headerSent = opt_.headerOnce && headerSentOnce_;
        bool silent = false;
        long records = 0;
        long pending = 0;  // requests received and not yet answered
        for (;;) {
            const double now = monotonicSeconds();
            // An answer is due only when a request is waiting, the connection is not silent, and
            // the rate gap has passed. nextAnswer_ starts at 0, so the first answer is immediate.
            const bool due = pending > 0 && !silent && now >= nextAnswer_;
            if (due) {
                // The header answers one request and uses no record number.
                --pending;
                if (!headerSent) {
                    // The text fills 14 of the 16 bytes and the initialiser zeroes the rest.
                    // sizeof sends all 16.
                    char header[kHeaderSize] = "#ENDOSCOUT SIM";
                    if (!sendAll(fd, header, sizeof header)) return;
                    headerSent = headerSentOnce_ = true;
                } else {
                    // The check comes before sending. With --cut-after N, the N full records go
                    // out, and the next request gets the first 44 bytes of record seq_ + 1. seq_
                    // is not advanced and nothing is logged for that record.
                    if (opt_.cutAfter > 0 && records >= opt_.cutAfter) {
                        char block[kRecordSize];
                        formatRecord(block, opt_.sensor, poseOf(seq_ + 1, opt_), false);
                        std::fprintf(stderr, "endoscout-sim: cutting a record after %ld records\n",
                                     records);
                        sendAll(fd, block, sizeof block / 2);
                        closeGracefully(fd);
                        return;
                    }
                    if (!sendRecord(fd)) return;
                    ++records;
                    // Example: --close-after 3 sends records 1 to 3 and closes. The next
                    // connection starts again at records 0, while seq_ goes on at 4.
                    if (opt_.closeAfter > 0 && records >= opt_.closeAfter) {
                        std::fprintf(stderr, "endoscout-sim: closing after %ld records\n", records);
                        closeGracefully(fd);
                        return;
                    }
                    // Checked after the close test, so when both counts are equal the connection
                    // closes rather than going silent. Requests still pending stay unanswered.
                    if (opt_.silentAfter > 0 && records >= opt_.silentAfter && !silent) {
                        std::fprintf(stderr, "endoscout-sim: silent after %ld records\n", records);
                        silent = true;
                    }
                }
                // The gap is measured from the end of the send, so a stalled record pushes the
                // next answer later. With rate 0, nextAnswer_ stays 0 and answers are always due.
                if (opt_.rate > 0) nextAnswer_ = monotonicSeconds() + 1.0 / opt_.rate;
                // Loops back to answer any further pending requests before reading more.
                continue;
            }
            // Wait for requests, the client leaving, a signal or the next answer time.
            timespec timeout{};
            timespec* timeoutPtr = nullptr;
            // With nothing due to be answered, ppoll waits with no timeout.
            if (pending > 0 && !silent) {
                // An answer is pending but not due, so now < nextAnswer_ and wait is positive.
                // Example: wait 0.25 gives tv_sec 0 and tv_nsec 250000000.
                const double wait = nextAnswer_ - now;
                timeout.tv_sec = static_cast<time_t>(wait);
                timeout.tv_nsec =
                    static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
                timeoutPtr = &timeout;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            // ppoll takes the timespec directly. A null signal mask leaves signal handling
            // unchanged.
            int r = ppoll(fds, 2, timeoutPtr, nullptr);
            // Checked before r. Once the pipe holds a byte it stays readable, so without this
            // return the loop would spin.
            if (stopRequested) return;
            if (r < 0) {
                if (errno == EINTR) continue;
                std::perror("endoscout-sim: poll");
                return;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[512];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                // A 0-byte read means the client closed; serve returns and main closes the socket.
                if (n == 0) return;
                if (n < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return;
                }
                // While silent, received bytes are still read but dropped, so no request is
                // counted.
                if (!silent)
                    for (ssize_t i = 0; i < n; ++i) {
                        if (buf[i] != kRequest) continue;
                        // requests_ advances only when --ignore-every is set, and it counts over
                        // the simulator's life. Example: --ignore-every 3 drops the 3rd, 6th and
                        // 9th requests, even across reconnects.
                        if (opt_.ignoreEvery > 0 && ++requests_ % opt_.ignoreEvery == 0) {
                            std::fprintf(stderr, "endoscout-sim: ignoring request %ld\n",
                                         requests_);
                            continue;
                        }
                        ++pending;
                    }
            }
        }
    }

private:
    // seq_ advances before sending, so a record whose send fails still uses up its number. Returns
    // false when a send fails or a stop interrupts a stall.
    bool sendRecord(int fd) {
        const long seq = ++seq_;
        // A garbage record also counts as malformed, so the log marks it valid 0. Example:
        // --garbage-every 5 --malformed-every 3 makes records 5, 10 and 15 garbage and records 3,
        // 6 and 9 malformed.
        const bool garbage = opt_.garbageEvery > 0 && seq % opt_.garbageEvery == 0;
        const bool malformed =
            garbage || (opt_.malformedEvery > 0 && seq % opt_.malformedEvery == 0);
        const Pose p = poseOf(seq, opt_);
        char block[kRecordSize];
        formatRecord(block, opt_.sensor, p, malformed);
        if (garbage)
            for (char& c : block) c = static_cast<char>(random_() >> 24);
        // Taken before the first byte leaves, so for a stalled record it comes about 1.5 s before
        // the second half.
        const double sentMs = realtimeMs();
        if (opt_.stallEvery > 0 && seq % opt_.stallEvery == 0) {
            std::fprintf(stderr, "endoscout-sim: stalling record %ld halfway\n", seq);
            if (!sendAll(fd, block, sizeof block / 2)) return false;
            pollfd wake = {wakePipe[0], POLLIN, 0};
            // The 1.5 s wait watches only the wake pipe. A stop, a readable pipe or a poll error
            // returns false, leaving only the first half sent. Requests that arrive meanwhile wait
            // in the socket.
            if (poll(&wake, 1, 1500) != 0 || stopRequested) return false;
            if (!sendAll(fd, block + sizeof block / 2, sizeof block - sizeof block / 2))
                return false;
        } else if (!sendAll(fd, block, sizeof block)) {
            return false;
        }
        // Logged only after the whole record has been handed to send. The flush lets another
        // process read the log while the simulator runs.
        if (log_) {
            std::fprintf(log_, "%ld %.3f %.3f %.3f %.3f %d\n", seq, sentMs, p.x, p.y, p.z,
                         malformed ? 0 : 1);
            std::fflush(log_);
        }
        return true;
    }

    const Options& opt_;
    FILE* log_;
    // Linear congruential generator with a fixed seed. Only garbage records draw from it.
    uint32_t randomState_ = 12345;
    uint32_t random_() { return randomState_ = randomState_ * 1664525u + 1013904223u; }
    long seq_ = 0;  // records sent over the simulator's life
    long requests_ = 0;  // requests received over the simulator's life
    bool headerSentOnce_ = false;
    // Monotonic time before which no answer may be sent. It is shared across connections, so a new
    // client may still have to wait out the previous client's gap.
    double nextAnswer_ = 0.0;
};

// Returns the listening socket, or -1 with errno from the call that failed.
int listenOnLoopback(long port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets a restarted simulator bind a port whose old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A backlog of one: the device serves a single client; others wait their turn.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 1) < 0) {
        // errno is saved around close so the caller's message reports the bind or listen failure.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    // Exit codes: 2 for a bad command line, 1 for a setup, poll or accept failure, 0 after a stop
    // signal.
    if (!parseOptions(argc, argv, opt)) return 2;

    FILE* log = nullptr;
    if (!opt.logPath.empty()) {
        log = std::fopen(opt.logPath.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "endoscout-sim: cannot open log '%s': %s\n", opt.logPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    // The pipe must exist before the handlers are installed, because onSignal writes to it.
    // Non-blocking keeps the handler from blocking when the pipe is full.
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::perror("endoscout-sim: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    // No SA_RESTART flag, so blocking calls return EINTR when a signal arrives, and the loops
    // handle that.
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Ignores SIGPIPE as well, for writes made without MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    int listenFd = listenOnLoopback(opt.port);
    if (listenFd < 0) {
        std::fprintf(stderr, "endoscout-sim: cannot listen on 127.0.0.1:%ld: %s\n", opt.port,
                     std::strerror(errno));
        return 1;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Reads back the port bind chose, which is needed when --port is 0.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
    // Flushed at once so a process reading stdout through a pipe sees the port before it connects.
    std::printf("port %u\n", ntohs(bound.sin_port));
    std::fflush(stdout);

    Simulator sim(opt, log);
    while (!stopRequested) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("endoscout-sim: poll");
            break;
        }
        if (stopRequested) break;
        // Woken by the pipe or by an event other than a pending connection, so loop back and check
        // again.
        if (!(fds[0].revents & POLLIN)) continue;
        int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // ECONNABORTED means the client left before it was accepted, so the loop keeps
            // listening.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("endoscout-sim: accept");
            break;
        }
        int one = 1;
        // Disables Nagle's algorithm so each small block is sent at once rather than held back to
        // merge with later data.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::fprintf(stderr, "endoscout-sim: client connected\n");
        // Clients are served one at a time; others wait in the backlog until serve returns.
        sim.serve(client);
        close(client);
        if (!stopRequested) std::fprintf(stderr, "endoscout-sim: client gone\n");
    }

    close(listenFd);
    if (log) std::fclose(log);
    // Only a stop signal gives 0. A poll or accept error ends the loop with 1.
    return stopRequested ? 0 : 1;
}
