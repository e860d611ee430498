#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tulvo::test {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string serverScript()
{
    return std::string(TULVEX_TEST_DIR) + "/http/http_servers.py";
}

}  // namespace

Listener::Listener(bool ipv6)
{
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail("socket");
    }
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (bind(fd_, address, length) != 0 || listen(fd_, 512) != 0 || getsockname(fd_, address, &length) != 0) {
        fail("listen on the loopback address");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Listener::~Listener()
{
    close();
}

void Listener::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Process::Process(const std::vector<std::string>& argv, const std::vector<int>& passFds,
                 const std::vector<std::string>& extraEnv)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // High copies first, so handing them down as 3, 4, ... never overwrites one.
    std::vector<int> copies;
    for (int fd : passFds) {
        copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 200));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    for (size_t i = 0; i < copies.size(); ++i) {
        posix_spawn_file_actions_adddup2(&actions, copies[i], static_cast<int>(3 + i));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : copies) {
        ::close(fd);
    }
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    if (rc != 0) {
        errno = rc;
        fail("spawn " + argv[0]);
    }
}

Process::~Process()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

std::string Process::readLine(int timeoutSeconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (true) {
        size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("no line from the server in time");
        }
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char chunk[4096];
        ssize_t got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0) {
            throw std::runtime_error("the server ended");
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

void Process::waitFor(const std::string& line, int timeoutSeconds, bool prefix)
{
    while (true) {
        std::string got = readLine(timeoutSeconds);
        if (prefix ? got.rfind(line, 0) == 0 : got == line) {
            return;
        }
    }
}

PythonServer::PythonServer(const std::string& mode, const std::vector<std::string>& extraArgs, bool ipv6)
    : listener_(ipv6), host_(ipv6 ? "[::1]" : "127.0.0.1")
{
    std::vector<std::string> argv{"python3", "-u", serverScript(), mode, "--fd", "3"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    for (const auto& a : extraArgs) {
        if (a == "--cert") {
            scheme_ = "https";
        }
    }
    process_ = std::make_unique<Process>(argv, std::vector<int>{listener_.fd()});
    process_->waitFor("READY");
}

std::string PythonServer::url(const std::string& path) const
{
    return scheme_ + "://" + host_ + ":" + std::to_string(port()) + path;
}

Certificate makeCertificate(const TempDir& dir)
{
    Certificate result{dir.file("cert.pem"), dir.file("key.pem")};
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                          result.key + " -out " + result.cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl could not make a certificate");
    }
    return result;
}

Nginx::Nginx(const TempDir& dir, const std::string& root, const Certificate* certificate)
{
    std::string prefix = dir.file("nginx");
    std::filesystem::create_directories(prefix + "/tmp");
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << prefix << "/nginx.pid;\nerror_log " << prefix << "/error.log warn;\n"
         << "events { worker_connections 2048; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << prefix << "/tmp/body;\n"
         << "  proxy_temp_path " << prefix << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/tmp/scgi;\n"
         << "  server { listen 127.0.0.1:" << plain_.port() << "; root " << root << "; }\n";
    if (certificate != nullptr) {
        conf << "  server { listen 127.0.0.1:" << tls_.port() << " ssl http2; root " << root << ";\n"
             << "    ssl_certificate " << certificate->cert << ";\n"
             << "    ssl_certificate_key " << certificate->key << "; }\n";
    }
    conf << "}\n";
    writeFile(prefix + "/nginx.conf", conf.str());
    // nginx binds the ports itself: the probe sockets let go of them first.
    plain_.close();
    tls_.close();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"},
        std::vector<int>{});
    // nginx writes its pid file once its sockets listen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(prefix + "/nginx.pid")) {
        int status = 0;
        if (waitpid(process_->pid(), &status, WNOHANG) == process_->pid()) {
            throw std::runtime_error("nginx ended: " + readFile(prefix + "/error.log"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("nginx did not start");
        }
        pollfd none{};
        poll(&none, 0, 10);
    }
}

Nginx::~Nginx() = default;

std::string Nginx::httpUrl(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(httpPort()) + path;
}

std::string Nginx::httpsUrl(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(httpsPort()) + path;
}

namespace {

std::string commandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        size_t got = 0;
        while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            output.append(chunk, got);
        }
        pclose(pipe);
    }
    return output;
}

}  // namespace

Sshd::Sshd(const TempDir& dir)
{
    std::string key = dir.file("ssh_host_ed25519_key");
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("ssh-keygen could not make a host key");
    }
    publicKey_ = readFile(key + ".pub");
    publicKey_ = publicKey_.substr(0, publicKey_.find(' ', publicKey_.find(' ') + 1));
    // "256 SHA256:<digest> comment (ED25519)"
    std::string listing = commandOutput("ssh-keygen -lf " + key + ".pub");
    size_t at = listing.find("SHA256:");
    if (at == std::string::npos) {
        throw std::runtime_error("ssh-keygen gave no digest");
    }
    sha256_ = listing.substr(at + 7, listing.find(' ', at) - at - 7);
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
    {
        Listener probe;
        port_ = probe.port();
    }
    std::string config = dir.file("sshd_config");
    writeFile(config, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + key +
                          "\nPidFile " + dir.file("sshd.pid") +
                          "\nUsePAM no\nPasswordAuthentication yes\nStrictModes no\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"sh", "-c", "exec /usr/sbin/sshd -D -e -f " + config + " 2>&1"}, std::vector<int>{});
    process_->waitFor("Server listening on", 60, true);
}

std::string patternBytes(size_t length, size_t start)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((start + i) % 251);
    }
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace tulvo::test
