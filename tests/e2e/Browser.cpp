/*
 * Plays a media file in a real headless Chromium and brings back what the page says about it.
 * PlayInChromium starts a LocalServer, whose thread hands out the page and the file, then forks
 * the browser and polls until the page has fetched a /report path. The server thread and the
 * polling caller share the report string under a mutex. FindChromium supplies the browser path and
 * NoSandboxReason tells a caller whether to pass noSandbox. Failures during setup and a page that
 * stays silent both come back as an empty string.
 */
#include "Browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Validate.h"

namespace e2e {
namespace {

// A one-file HTTP server on 127.0.0.1 with byte ranges (media elements ask for them), plus a
// /report path where the page posts what it saw.
class LocalServer {
public:
    // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads
    // it back. If any call fails, m_port stays 0 and no thread starts, which is how PlayInChromium
    // recognises a failed server. The thread starts last because Serve uses the listening socket.
    LocalServer(std::string page, std::string media) : m_page(std::move(page)), m_media(std::move(media)) {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_socket, 16) != 0 || getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends Serve's loop, the join waits for a reply in progress, and
    // the socket is closed once no thread can still poll it. The join is skipped when the
    // constructor failed before starting the thread.
    ~LocalServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_socket >= 0) close(m_socket);
    }
    int Port() const { return m_port; }
    std::string Report() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_report;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd wait{m_socket, POLLIN, 0};
            // The 100 ms timeout lets the loop look at m_stop again even when no connection
            // arrives; a blocking accept would keep the destructor waiting.
            if (poll(&wait, 1, 100) != 1) continue;
            int client = accept(m_socket, nullptr, nullptr);
            if (client < 0) continue;
            Answer(client);
            close(client);
        }
    }
    void Answer(int client) {
        std::string request;
        char buf[4096];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers. A client that sends nothing for 2 seconds is dropped, because this
        // single thread serves the connections one after another.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd wait{client, POLLIN, 0};
            if (poll(&wait, 1, 2000) != 1) return;
            ssize_t n = recv(client, buf, sizeof(buf), 0);
            if (n <= 0) return;
            request.append(buf, std::size_t(n));
        }
        // Skips the four characters of "GET " and stops at the next space, so "GET /clip.mp4
        // HTTP/1.1" gives "/clip.mp4".
        std::string target = request.substr(4, request.find(' ', 4) - 4);
        if (target.rfind("/report", 0) == 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            // The whole target is kept, query included, since that is where the page puts its
            // findings; a request body is not read for it.
            m_report = target;
            Send(client, "200 OK", "text/plain", "ok", "");
            return;
        }
        if (target != "/clip.mp4") {
            Send(client, "200 OK", "text/html", m_page, "");
            return;
        }
        std::size_t first = 0, last = m_media.size() - 1;
        std::size_t range = request.find("Range: bytes=");
        if (range == std::string::npos) range = request.find("range: bytes=");
        if (range == std::string::npos) {
            Send(client, "200 OK", "video/mp4", m_media, "Accept-Ranges: bytes\r\n");
            return;
        }
        unsigned long long a = 0, b = 0;
        // The 13 skips "Range: bytes=". For a 1000-byte file, "100-199" sends 100 bytes, while the
        // open form "100-" matches one number, leaves last at 999 and sends 900 bytes. Both ends
        // are inclusive, hence the + 1 in the substr below.
        int got = std::sscanf(request.c_str() + range + 13, "%llu-%llu", &a, &b);
        first = std::size_t(a);
        if (got == 2 && b < m_media.size()) last = std::size_t(b);
        if (first > last) first = last;
        std::string extra = "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(last) + "/" + std::to_string(m_media.size()) + "\r\n";
        Send(client, "206 Partial Content", "video/mp4", m_media.substr(first, last - first + 1), extra);
    }
    // Each reply ends its connection, matching Serve, which closes the client after one answer.
    // The extra text goes in among the headers as it is, so every line in it must end with its own
    // CRLF.
    static void Send(int client, const char* status, const char* type, const std::string& body, const std::string& extra) {
        std::string reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                            "Connection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // send may take just part of the reply, so the loop continues from the bytes already
            // sent. MSG_NOSIGNAL turns a connection the browser has dropped into an error return;
            // without it SIGPIPE would end the whole test process.
            ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += std::size_t(n);
        }
    }

    std::string m_page, m_media;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::string m_report;
};

// Chromium's sandbox needs a user namespace, or its setuid helper. Inside a chroot (where the
// kernel refuses a new user namespace) or where unprivileged user namespaces are turned off it
// has neither, and the browser only hangs: there the test plays without the sandbox, as it
// does as root, where Chromium refuses the sandbox anyway.
bool CanMakeUserNamespace() {
    pid_t child = fork();
    if (child < 0) return false;
    // The attempt is made in a child because unshare changes the process that calls it, and
    // because Linux refuses a new user namespace to a process with several threads. The exit
    // status carries the answer back.
    if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Looks in the fixed place and beside the real binary. Links are resolved first, so a /usr/bin
// entry that points to /opt/x/chrome leads to /opt/x/chrome-sandbox. The helper counts if it is
// owned by root and has the setuid bit, as it gains no privileges otherwise.
bool HasSetuidSandboxHelper(const std::string& chromium) {
    std::vector<std::string> places = {"/usr/lib/chromium/chrome-sandbox"};
    if (char* real = realpath(chromium.c_str(), nullptr)) {
        std::string dir(real);
        free(real);
        places.push_back(dir.substr(0, dir.rfind('/')) + "/chrome-sandbox");
    }
    for (const std::string& place : places) {
        struct stat st {};
        if (stat(place.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID)) return true;
    }
    return false;
}

}  // namespace

std::string FindChromium() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        std::string found = RunCommand(std::string("command -v ") + name);
        while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
        // Only an absolute path is accepted, because the shell may also answer with an alias or a
        // bare name, and execv does not search PATH.
        if (!found.empty() && found[0] == '/') return found;
    }
    return "";
}

// Whether Chromium must run with --no-sandbox here, and why ("" when its sandbox can work).
std::string NoSandboxReason(const std::string& chromium) {
    if (geteuid() == 0) return "running as root";  // Chromium refuses root without it
    if (CanMakeUserNamespace() || HasSetuidSandboxHelper(chromium)) return "";
    return "this process cannot create a user namespace (a chroot, or unprivileged user namespaces "
           "turned off) and there is no setuid chrome-sandbox";
}

int PageWaitSeconds() {
    int seconds = 30;
#if defined(__SANITIZE_ADDRESS__)
    seconds *= 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    seconds *= 3;
#endif
#endif
    double load[1] = {0};
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // The wait grows with the load per core, up to four times: a load of 16 on 8 cores turns 30
    // seconds into 60, and a load of 80 gives 120. If the core count or the load is unavailable,
    // the wait is unchanged.
    if (cores > 0 && getloadavg(load, 1) == 1 && load[0] > double(cores))
        seconds = int(seconds * std::min(load[0] / double(cores), 4.0));
    return seconds;
}

// What the page reported after loading the file from a local server in headless Chromium, or ""
// when it reported nothing within PageWaitSeconds().
std::string PlayInChromium(const std::string& chromium, const char* page, const std::string& path,
                           const testing_support::TempDir& dir, const std::string& name, bool noSandbox) {
    LocalServer server(page, Slurp(path));
    if (server.Port() <= 0) return "";
    const std::string profile = dir.File(name + "-profile");  // a new, empty profile
    // mkdir fails on an existing directory, so each run under the same dir needs its own name.
    if (mkdir(profile.c_str(), 0700) != 0) return "";
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
    std::vector<std::string> args = {chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
                                     "--mute-audio"};
    if (noSandbox) args.push_back("--no-sandbox");
    args.push_back(url);
    pid_t browser = fork();
    if (browser < 0) return "";
    if (browser == 0) {
        setpgid(0, 0);  // the browser and its helpers form one group, ended together
        std::vector<char*> argv;
        // The pointers refer into args, which must stay unchanged until execv; the null entry
        // marks the end of the list.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1), dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first, and the kill
    // below can reach it.
    setpgid(browser, browser);
    std::string report;
    const int steps = PageWaitSeconds() * 10;
    for (int i = 0; i < steps && report.empty(); ++i) {
        usleep(100000);
        report = server.Report();
    }
    // The negative pid addresses the whole group, helpers included. The waitpid then collects the
    // browser so that it does not remain as a zombie.
    kill(-browser, SIGKILL);
    waitpid(browser, nullptr, 0);
    return report;
}

}  // namespace e2e
