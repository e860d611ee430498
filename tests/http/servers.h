// Real servers for HTTP tests, started by the test on 127.0.0.1 and stopped
// with it: Python's standard library (tests/http/http_servers.py) and nginx.
// Each server gets a listening socket the test bound itself, so it accepts
// from the first moment and no test waits for a server to come up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tulvo::test {

// A listening TCP socket on 127.0.0.1 (or ::1), port chosen by the system.
class Listener {
public:
    explicit Listener(bool ipv6 = false);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }
    // Frees the port for a server that binds it itself; port() stays.
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
};

// A child process whose standard output the test reads line by line. The
// listed descriptors are handed to it as 3, 4, ... in order.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<int>& passFds,
            const std::vector<std::string>& extraEnv = {});
    ~Process();  // SIGTERM and wait
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Next line of standard output without its line feed; throws when the
    // process ends or nothing comes within the (generous) time limit.
    std::string readLine(int timeoutSeconds = 120);
    // Reads lines until one equals `line` (or, with `prefix`, begins with it).
    void waitFor(const std::string& line, int timeoutSeconds = 120, bool prefix = false);
    int stdoutFd() const { return out_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// One of the modes of http_servers.py: files, echo, stall, proxy.
class PythonServer {
public:
    PythonServer(const std::string& mode, const std::vector<std::string>& extraArgs = {}, bool ipv6 = false);
    int port() const { return listener_.port(); }
    std::string url(const std::string& path) const;
    Process& process() { return *process_; }

private:
    Listener listener_;
    std::unique_ptr<Process> process_;
    std::string scheme_ = "http";
    std::string host_ = "127.0.0.1";
};

struct Certificate {
    std::string cert;
    std::string key;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
Certificate makeCertificate(const TempDir& dir);

// nginx serving `root`: plain HTTP/1.1 on httpPort, and with a certificate
// TLS with HTTP/2 on httpsPort.
class Nginx {
public:
    Nginx(const TempDir& dir, const std::string& root, const Certificate* certificate = nullptr);
    ~Nginx();
    int httpPort() const { return plain_.port(); }
    int httpsPort() const { return tls_.port(); }
    std::string httpUrl(const std::string& path) const;
    std::string httpsUrl(const std::string& path) const;

private:
    Listener plain_;
    Listener tls_;
    std::unique_ptr<Process> process_;
};

// OpenSSH's server with a fresh ed25519 host key; logins are not expected
// to succeed, so a test sees how far a client gets (host key, then login).
class Sshd {
public:
    explicit Sshd(const TempDir& dir);
    int port() const { return port_; }
    // The host key's SHA-256 digest in base64 without padding, as ssh-keygen shows it.
    const std::string& hostKeySha256() const { return sha256_; }
    // The public host key as "type base64".
    const std::string& publicKey() const { return publicKey_; }

private:
    int port_ = 0;
    std::string sha256_;
    std::string publicKey_;
    std::unique_ptr<Process> process_;
};

// Bytes i % 251 from `start`: the bodies of the stall server, and test files.
std::string patternBytes(size_t length, size_t start = 0);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace tulvo::test
