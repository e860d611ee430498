// The RPC transport: HTTP/1.1 with keep-alive for JSON-RPC ("/jsonrpc") and
// XML-RPC ("/rpc"), WebSocket sessions on any path, and the notifications
// pushed to every session. Runs on the engine's event loop; the library
// state lives behind State in server.cpp.
#pragma once

#include <memory>
#include <string>

namespace tulvo {
class Engine;
class Options;
}

namespace tulvo::rpc {

class Dispatcher;

// Throws Error 28 when the RPC options would open the port to the network
// unguarded: rpc-listen-all without rpc-secret lets anyone who reaches the
// port add downloads and write files.
void refuseUnguardedListening(const Options& options);

class Server {
public:
    Server(Engine& engine, Dispatcher& dispatcher);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listeners and starts accepting; throws Error 1 when none opens.
    void start();
    // Closes the listeners and every WebSocket session. Safe to call twice.
    void stop();
    // Sends {"jsonrpc":"2.0","method":method,"params":[{"gid":gid}]} to every
    // WebSocket session.
    void notify(const std::string& method, const std::string& gid);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tulvo::rpc
