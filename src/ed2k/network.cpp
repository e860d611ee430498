#include "ed2k/network.h"

#include <chrono>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "ed2k/client.h"
#include "ed2k/ed2k_state_store.h"
#include "engine/state_store.h"

namespace tulvo::ed2k {

namespace {

constexpr const char* kStateDir = "ed2k";
constexpr const char* kStateFile = "state.db";

uint16_t portOption(const Options& options, const char* name)
{
    int64_t value = options.getInt(name);
    return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct Network::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

Network::Network(Engine& engine) : engine_(engine)
{
    const Options& options = *engine.options();
    store_ = std::make_unique<Ed2kStateStore>(storeFilePath(engine));
    userHash_ = store_->loadUserHash();
    tcpPort_ = portOption(options, "ed2k-listen-port");
    udpPort_ = portOption(options, "ed2k-udp-listen-port");
    maxConnections_ = options.getInt("ed2k-max-connections");
    timer_ = std::make_unique<Timer>(engine.ioContext());
    armTick();
}

Network::~Network() = default;

void Network::applyOptions(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (name == "ed2k-max-connections")
            maxConnections_ = engine_.options()->getInt(name);
}

void Network::shutdown(std::function<void()> done)
{
    stopped_ = true;
    timer_->timer.cancel();
    for (auto& [key, client] : clients_)
        client->closeConnection("shutting down");
    done();
}

void Network::addTask(Ed2kTask& task, const std::string& fileHash)
{
    tasks_[fileHash] = &task;
}

void Network::removeTask(Ed2kTask& task, const std::string& fileHash)
{
    auto found = tasks_.find(fileHash);
    if (found != tasks_.end() && found->second == &task)
        tasks_.erase(found);
    // Copies: dropping a download may close connections and change the map.
    auto clients = clients_;
    for (auto& [key, client] : clients) {
        if (client->task == &task)
            client->dropDownload();
        if (client->uploadTask == &task) {
            client->uploadTask = nullptr;
            client->uploadState = UploadState::None;
        }
    }
}

Ed2kTask* Network::findTask(const std::string& fileHash) const
{
    auto found = tasks_.find(fileHash);
    return found == tasks_.end() ? nullptr : found->second;
}

std::shared_ptr<Client> Network::getClient(uint32_t address, uint16_t port, uint32_t clientId)
{
    auto& entry = clients_[{address != 0 ? address : clientId, port}];
    if (!entry) {
        entry = std::make_shared<Client>(*this, address, port);
        if (address == 0)
            entry->clientId = clientId;
    }
    return entry;
}

bool Network::canConnect() const
{
    return openConnections_ < maxConnections_;
}

void Network::connectionClosed()
{
    if (openConnections_ > 0)
        --openConnections_;
}

void Network::tick(int64_t now)
{
    auto clients = clients_;
    try {
        for (auto& [key, client] : clients)
            client->tick(now);
    } catch (const std::exception& e) {
        log::warn("ED2K: {}", e.what());
    }
    clients.clear();
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.use_count() == 1 && it->second->isIdle())
            it = clients_.erase(it);
        else
            ++it;
    }
}

void Network::armTick()
{
    timer_->timer.expires_after(std::chrono::seconds(1));
    // The engine destroys its services only after shutdown, which cancels
    // the timer; the loop runs the cancelled handler before that.
    timer_->timer.async_wait([this](const boost::system::error_code& error) {
        if (error || stopped_)
            return;
        tick(steadyNow());
        armTick();
    });
}

void Network::status(Json& out) const
{
    // Kad, searches and the upload queue add their keys as they arrive.
    out["serverCount"] = "0";
    out["connectedServerCount"] = "0";
    out["tcpPort"] = std::to_string(tcpPort_);
    out["udpPort"] = std::to_string(udpPort_);
    out["portMapping"] = "off";
    out["userHash"] = toHex(userHash_);
    out["clientId"] = std::to_string(clientId());
}

std::string storeFilePath(Engine& engine)
{
    return engine.stateStore().directory(kStateDir) + "/" + kStateFile;
}

Network& network(Engine& engine)
{
    return useService<Network>(engine);
}

}  // namespace tulvo::ed2k
