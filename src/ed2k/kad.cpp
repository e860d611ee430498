#include "ed2k/kad.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/kad_host.h"
#include "ed2k/kad_obfuscation.h"
#include "ed2k/nodes_dat.h"
#include "ed2k/obfuscation.h"
#include "ed2k/packing.h"
#include "engine/read_bounded.h"

namespace tulvo::ed2k {

namespace {

constexpr uint64_t kBucketSize = 10;
// Bootstrapping stops once the table holds more contacts than this.
constexpr size_t kBootstrapBelow = 10;
// Used both ways: the most contacts we put into a bootstrap answer, and the most we accept from
// one.
constexpr size_t kBootstrapAnswerContacts = 20;
// Compared with times in whole seconds, unlike the firewall and save intervals below, which are in
// nanoseconds.
constexpr int64_t kRequestTimeout = 8;  // seconds
constexpr int64_t kFirewallCheckEvery = 3600 * kSecond;
constexpr int64_t kFirewallCheckWait = 90 * kSecond;
// Also the smallest table with which a check starts, so that a round can ask this many different
// contacts.
constexpr size_t kFirewallCheckers = 4;
constexpr int64_t kStateSaveEvery = 300 * kSecond;
// Nodes count bootstrap requests and hellos per sender and ban one that
// asks every second; each router or contact is asked at most this often.
constexpr int64_t kAskPause = 30;  // seconds
// nodes.dat files hold at most a few thousand 34-byte contacts.
constexpr int64_t kMaxNodesDatSize = 4 * 1024 * 1024;

uint32_t randomU32()
{
    return loadU32(randomBytes(4));
}

int64_t seconds(int64_t nanoseconds)
{
    return nanoseconds / kSecond;
}

// Our first id is random; a nonzero secret from the same source keeps the
// verify keys of every peer unguessable.
std::string randomId()
{
    return randomBytes(kadIdLength);
}

}  // namespace

// Compares only the first four bytes, read as numbers. The XOR may be at most 0x1000000:
// 0x12000000 and 0x13000000 match, 0x12000000 and 0x13000001 do not. An id shorter than four bytes
// matches nothing.
bool withinSearchTolerance(std::string_view a, std::string_view b)
{
    if (a.size() < 4 || b.size() < 4)
        return false;
    return (loadU32(a) ^ loadU32(b)) < 0x1000001u;
}

// Two sliding windows, one for each address and one over all addresses. Only admitted calls are
// recorded, so a refused sender does not prolong its own wait. The times are kept oldest first,
// which needs a clock that does not run backwards.
bool KadRateGate::allow(uint32_t address, int64_t now)
{
    while (!all.empty() && now - all.front() >= overallWindow)
        all.pop_front();
    auto& times = recent[address];
    while (!times.empty() && now - times.front() >= addressWindow)
        times.pop_front();
    if (times.size() >= perAddress || all.size() >= overall) {
        // The lookup above may have created this entry, or its times may all have run out. It must
        // not stay empty, because forgetOld reads the last time of each entry.
        if (times.empty())
            recent.erase(address);
        return false;
    }
    times.push_back(now);
    all.push_back(now);
    return true;
}

void KadRateGate::forgetOld(int64_t now)
{
    // The last time is the newest, so once it has left the window the whole entry has. Without
    // this the map would keep an entry for each address ever admitted.
    std::erase_if(recent, [&](const auto& entry) { return now - entry.second.back() >= addressWindow; });
}

// The firewall gate admits one request from an address in 600 seconds and four from all addresses
// together in 60 seconds. The answer gate uses one second for both windows.
Kad::Kad(KadHost& owner)
    : network(owner),
      routingTable(randomId(), kBucketSize),
      lastStateSave(steadyNow()),
      answerGate{kSecond, answersPerAddress, kSecond, answersOverall, {}, {}},
      firewallGate{600 * kSecond, 1, 60 * kSecond, 4, {}, {}}
{
    restoreState();
    // With no id restored we take the random one the table was built with, so that the table and
    // our messages name the same node.
    if (nodeId.empty())
        nodeId = routingTable.ownId();
    // Draws again in the unlikely case of a zero, and leaves a nonzero secret alone: a new one
    // would change the verify key of every address, and peers could no longer use the keys we gave
    // them.
    while (udpKeySecret == 0)
        udpKeySecret = randomU32();
    log::debug("ED2K: Kad node with {} contacts and {} routers", routingTable.contactCount(),
               routingTable.routers().size());
}

Kad::~Kad() = default;

// The contacts of the file become routers, not table contacts: bootstrap asks them later, and the
// table grows from what they answer.
void Kad::importNodes(const std::string& path)
{
    std::string bytes;
    if (readBounded(path, kMaxNodesDatSize, bytes) != ReadResult::Ok) {
        log::warn("ED2K: cannot read the Kad node list {}", escapeControlBytes(path));
        return;
    }
    NodesDat parsed;
    if (!parseNodesDat(bytes, parsed)) {
        log::warn("ED2K: {} is not a nodes.dat file", escapeControlBytes(path));
        return;
    }
    // The log line takes the growth of the router list as the number of new nodes, so this count
    // must be read before the loop.
    const size_t before = routingTable.routers().size();
    for (const KadContact& contact : parsed.contacts)
        routingTable.addRouter(contact);
    log::info("ED2K: {} Kad nodes in {}, {} new", parsed.contacts.size(), escapeControlBytes(path),
              routingTable.routers().size() - before);
}

// --- sending

void Kad::sendToContact(const KadContact& contact, uint8_t opcode, std::string_view payload)
{
    // A contact's address is text that may have come from another node, so one that does not parse
    // drops the message instead of throwing into the caller.
    uint32_t address = 0;
    try {
        address = parseIpv4(contact.address);
    } catch (const std::exception&) {
        return;
    }
    if (contact.udpPort == 0 || address == 0)
        return;
    std::string datagram = makeDatagram(kadProtocol, opcode, payload);
    if (datagram.size() > maxDatagramBytes) {
        log::debug("ED2K: Kad message 0x{:02x} of {} bytes to {} not sent", opcode, datagram.size(), contact.address);
        return;
    }
    if (contact.version > 5 && contact.id.size() == kadIdLength)
        datagram = encryptKadWithNodeId(datagram, contact.id, kadRandomKeyPart(), contact.udpKey,
                                        kadVerifyKey(udpKeySecret, contact.address));
    network.sendDatagram(address, contact.udpPort, datagram);
}

// Answers a sender by endpoint, without needing its node id. A receiverKey of zero means we hold
// no key for it, and the datagram goes out plain. The host is parsed unguarded: the handlers pass
// the sender, whose host handlePacket formatted from a number.
void Kad::sendTo(const Endpoint& to, uint32_t receiverKey, uint8_t opcode, std::string_view payload)
{
    const uint32_t address = parseIpv4(to.host);
    std::string datagram = makeDatagram(kadProtocol, opcode, payload);
    if (datagram.size() > maxDatagramBytes) {
        log::debug("ED2K: Kad message 0x{:02x} of {} bytes to {} not sent", opcode, datagram.size(), to.host);
        return;
    }
    if (receiverKey != 0)
        datagram = encryptKadWithReceiverKey(datagram, receiverKey, kadVerifyKey(udpKeySecret, to.host),
                                             kadRandomKeyPart());
    network.sendDatagram(address, to.port, datagram);
}

void Kad::sendRequest(const KadContact& contact, uint8_t opcode, std::string_view payload, uint8_t expectedOpcode,
                      RequestKind kind, const std::string& target)
{
    KadPendingRequest request;
    request.endpoint = Endpoint{contact.address, contact.udpPort, 0, {}};
    request.contact = contact;
    request.kind = kind;
    request.expectedOpcode = expectedOpcode;
    request.target = target;
    // The low five bits hold the count: a type of 0x0B asks for 11 contacts, and 0x20 has a count
    // of zero, which is raised to 1. onContactResponse accepts no more contacts than this.
    request.sentAt = seconds(steadyNow());
    // A contact request's type byte says how many contacts it asks for, as
    // the receiver reads it.
    if (opcode == kadop::request && !payload.empty())
        request.contactsWanted = std::max<size_t>(static_cast<uint8_t>(payload[0]) & 0x1F, 1);
    // Recorded before sending, and sendToContact does not report a message it dropped. A contact
    // we could not send to therefore expires in checkTimeouts just like one that stayed silent.
    pendingRequests.add(std::move(request));
    sendToContact(contact, opcode, payload);
}

// An unknown endpoint gives a blank contact, so callers test for an empty id or a zero key instead
// of an optional.
KadContact Kad::knownContact(const Endpoint& endpoint) const
{
    return routingTable.findByEndpoint(endpoint.host, endpoint.port).value_or(KadContact{});
}

// Address and UDP port come from the endpoint, which for the handlers is where the datagram really
// came from, not what its payload claims.
KadContact Kad::makeContact(const Endpoint& endpoint, std::string id, uint16_t tcpPort, uint8_t version,
                            uint32_t udpKey)
{
    KadContact contact;
    contact.id = std::move(id);
    contact.address = endpoint.host;
    contact.udpPort = endpoint.port;
    contact.tcpPort = tcpPort;
    contact.version = version;
    contact.udpKey = udpKey;
    return contact;
}

std::string Kad::helloPayload() const
{
    return encodeKadHello(nodeId, network.tcpPort(), kadOwnVersion, false, tcpFirewalled, false);
}

// --- receiving

bool Kad::tryObfuscated(uint32_t address, uint16_t port, const std::string& datagram)
{
    // False means the datagram was not ours to open and the caller may try it as something else.
    // True means it was decrypted and passed on, even if handlePacket then dropped it.
    if (datagram.empty() || !looksLikeObfuscatedKad(datagram))
        return false;
    const std::string host = formatIpv4(address);
    // A marker in the first byte tells which key the sender used. The receiver key is computed
    // from our secret and the sender's address, so no key we hand out has to be stored; it no
    // longer fits if the sender's address changes.
    const bool receiverKeyMode = (static_cast<uint8_t>(datagram[0]) & kadMarkerKeyMask) == kadMarkerReceiverKey;
    auto opened = receiverKeyMode ? decryptKadWithReceiverKey(datagram, kadVerifyKey(udpKeySecret, host))
                                  : decryptKadWithNodeId(datagram, nodeId);
    if (!opened || opened->datagram.size() < 2)
        return false;
    const auto protocol = static_cast<uint8_t>(opened->datagram[0]);
    if (protocol != kadProtocol && protocol != kadPackedProtocol)
        return false;
    handlePacket(address, port, opened->datagram);
    // The key the sender gave us goes into everything we send it from now on.
    if (opened->senderVerifyKey != 0) {
        // Looked up only after handlePacket, which may just have added the sender. The result is a
        // copy, so the new key reaches the table only through add. Answers sent inside
        // handlePacket still used the earlier key.
        if (auto known = routingTable.findByEndpoint(host, port); known && known->udpKey != opened->senderVerifyKey) {
            known->udpKey = opened->senderVerifyKey;
            routingTable.add(*known, false, seconds(steadyNow()));
        }
    }
    return true;
}

void Kad::handlePacket(uint32_t address, uint16_t port, const std::string& datagram)
{
    if (datagram.size() < 2 || address == 0)
        return;
    const auto protocol = static_cast<uint8_t>(datagram[0]);
    Incoming in;
    in.sender = Endpoint{formatIpv4(address), port, 0, {}};
    in.address = address;
    in.opcode = static_cast<uint8_t>(datagram[1]);
    in.now = steadyNow();
    std::string_view payload = std::string_view(datagram).substr(2);
    std::string inflated;
    if (protocol == kadPackedProtocol) {
        // The limit bounds what a small packed datagram can make us allocate; a payload that does
        // not inflate within it is dropped.
        if (!inflatePacked(inflated, payload, kadMaxInflated))
            return;
        // The payload is only a view, so the inflated string is declared outside this block to
        // live until dispatch returns.
        payload = inflated;
    } else if (protocol != kadProtocol) {
        return;
    }
    in.receiverKey = knownContact(in.sender).udpKey;
    // Whatever a decoder or handler throws ends this packet alone and does not reach the code that
    // received the datagram.
    try {
        dispatch(in, payload);
    } catch (const std::exception& e) {
        log::debug("ED2K: bad Kad packet 0x{:02x} from {}: {}", in.opcode, in.sender.host, e.what());
    }
}

// Serving another opcode takes one more row here. The table is searched from the top and the first
// match wins, so an opcode must not be listed twice.
const Kad::Handler Kad::handlers[] = {
    {kadop::bootstrapRequest, &Kad::onBootstrapRequest},
    {kadop::bootstrapResponse, &Kad::onBootstrapResponse},
    {kadop::helloRequest, &Kad::onHelloRequest},
    {kadop::helloResponse, &Kad::onHelloResponse},
    {kadop::request, &Kad::onContactRequest},
    {kadop::response, &Kad::onContactResponse},
    {kadop::firewallCheck, &Kad::onFirewallCheckRequest},
    {kadop::firewallCheckResponse, &Kad::onFirewallCheckResponse},
    {kadop::firewallAck, &Kad::onFirewallAck},
    {kadop::ping, &Kad::onPing},
    {kadop::searchSource, &Kad::onSourceSearch},
    {kadop::searchResponse, &Kad::onSearchResponse},
    {kadop::publishSource, &Kad::onSourcePublish},
    {kadop::publishResponse, &Kad::onPublishResponse},
};

// Opcodes without a handler (hello acknowledgements, pongs, and what we
// neither ask for nor serve) are ignored.
void Kad::dispatch(const Incoming& in, std::string_view payload)
{
    for (const Handler& handler : handlers)
        if (handler.opcode == in.opcode) {
            (this->*handler.handle)(in, payload);
            return;
        }
}

// A two-byte request earns a 500-byte answer to whatever address the sender
// claims; the answer budget keeps us from amplifying floods at others.
void Kad::onBootstrapRequest(const Incoming& in, std::string_view)
{
    if (!answerAllowed(in.address, in.now))
        return;
    const auto contacts = routingTable.closest(nodeId, kBootstrapAnswerContacts, false);
    sendTo(in.sender, in.receiverKey, kadop::bootstrapResponse,
           encodeKadBootstrapResponse(nodeId, network.tcpPort(), kadOwnVersion, contacts));
}

void Kad::onBootstrapResponse(const Incoming& in, std::string_view payload)
{
    // Decoded before the pending request is taken: a malformed answer leaves the request open, so
    // a good one can still arrive or the timeout can count.
    KadBootstrapResponse response;
    if (!decodeKadBootstrapResponse(payload, response))
        return;
    if (!pendingRequests.take(in.sender, kadop::bootstrapResponse))
        return;
    const int64_t now = seconds(in.now);
    // The node that answered is added with true, while the contacts it merely names are added with
    // false below.
    routingTable.add(makeContact(in.sender, response.id, response.tcpPort, response.version, in.receiverKey), true,
                     now);
    for (const KadContact& contact : answeredContacts(in, response.contacts, kBootstrapAnswerContacts))
        routingTable.add(contact, false, now);
    log::debug("ED2K: Kad bootstrap from {} gave {} contacts", in.sender.host, response.contacts.size());
}

// One answer must not decide the table: only as many contacts as were asked
// for count, in the order given (a bootstrap request names no number, and
// nodes answer it with 20 at most). A node on the Internet cannot know the
// hosts of our own network, so the private addresses it names are none of ours.
std::vector<KadContact> Kad::answeredContacts(const Incoming& in, const std::vector<KadContact>& listed,
                                              size_t wanted) const
{
    const bool privateSender = isPrivateAddress(in.sender.host);
    std::vector<KadContact> taken;
    for (const KadContact& contact : listed) {
        if (taken.size() >= wanted)
            break;
        // A contact that is passed over does not use up the count: with two wanted and a list of
        // our own id, A and B, both A and B are taken.
        if (contact.id != nodeId && (privateSender || !isPrivateAddress(contact.address)))
            taken.push_back(contact);
    }
    return taken;
}

// A node that cannot take datagrams from strangers is no contact for others.
void Kad::addHelloSender(const Incoming& in, const KadHello& hello)
{
    if (!hello.udpFirewalled)
        routingTable.add(makeContact(in.sender, hello.id, hello.tcpPort, hello.version, in.receiverKey), true,
                         seconds(in.now));
}

void Kad::onHelloRequest(const Incoming& in, std::string_view payload)
{
    KadHello hello;
    if (!decodeKadHello(payload, hello))
        return;
    addHelloSender(in, hello);
    // The key was read before the sender was added, so a node that was unknown until this hello
    // gets a plain answer.
    sendTo(in.sender, in.receiverKey, kadop::helloResponse, helloPayload());
}

void Kad::onHelloResponse(const Incoming& in, std::string_view payload)
{
    KadHello hello;
    if (!decodeKadHello(payload, hello))
        return;
    if (!pendingRequests.take(in.sender, kadop::helloResponse))
        return;
    addHelloSender(in, hello);
    if (hello.requestsAck)
        sendTo(in.sender, in.receiverKey, kadop::helloAck, encodeKadHelloAck(nodeId));
}

void Kad::onContactRequest(const Incoming& in, std::string_view payload)
{
    KadRequest request;
    // A request meant for another id is dropped, for example when the sender still knows our
    // address under the id of an earlier node.
    if (!decodeKadRequest(payload, request) || request.receiverId != nodeId)
        return;
    if (!answerAllowed(in.address, in.now))
        return;
    const size_t wanted = std::max<size_t>(request.type & 0x1F, 1);
    // The asker's own contact is left out, since it would learn nothing from it. For a sender not
    // in the table this id is empty.
    const std::string exclude = knownContact(in.sender).id;
    auto contacts = routingTable.closest(request.target, exclude, wanted, false);
    // The wider choice is made only when the first finds nothing, so that a node with a young
    // table can still name someone.
    if (contacts.empty())
        contacts = routingTable.closest(request.target, exclude, wanted, true);
    sendTo(in.sender, in.receiverKey, kadop::response, encodeKadResponse(request.target, contacts));
}

// The asked contact answered, and the contacts it names are worth knowing;
// a lookup waiting for the answer takes it further.
void Kad::onContactResponse(const Incoming& in, std::string_view payload)
{
    KadResponse response;
    if (!decodeKadResponse(payload, response))
        return;
    // Matched by target as well, because several lookups may be waiting on the same node at once.
    auto request = pendingRequests.take(in.sender, kadop::response, response.target);
    if (!request)
        return;
    const int64_t now = seconds(in.now);
    // The contact comes from the request we sent, as the answer carries only the target and a
    // list. A key learned since then replaces the recorded one.
    KadContact answered = request->contact;
    if (in.receiverKey != 0)
        answered.udpKey = in.receiverKey;
    routingTable.add(answered, true, now);
    const std::vector<KadContact> listed = answeredContacts(in, response.contacts, request->contactsWanted);
    for (const KadContact& contact : listed)
        routingTable.add(contact, false, now);
    // The lookup gets the shortened and filtered list, so an answer cannot push more contacts into
    // it than into the table.
    lookupAnswered(answered, listed, response.target, in.now);
}

// The request makes us connect to the sender's address at a port it
// chooses, so only nodes we already know get that, and rarely; anyone gets
// the 4-byte address answer.
void Kad::onFirewallCheckRequest(const Incoming& in, std::string_view payload)
{
    KadFirewallCheck check;
    if (!decodeKadFirewallCheck(payload, check) || check.tcpPort == 0)
        return;
    // The order matters: an unknown sender fails the first test and uses up none of the firewall
    // gate's small budget, which is left to the nodes we know.
    if (!knownContact(in.sender).id.empty() && firewallGate.allow(in.address, in.now))
        network.sendFirewallCheckAck(in.address, check.tcpPort);
    else
        log::debug("ED2K: Kad firewall check from {}:{} not acted on", in.sender.host, in.sender.port);
    sendTo(in.sender, in.receiverKey, kadop::firewallCheckResponse, encodeKadAddress(in.sender.host));
}

void Kad::onFirewallCheckResponse(const Incoming& in, std::string_view payload)
{
    // Membership in the current round is what admits this answer, not a pending request. A checker
    // that answers after its request expired is still heard.
    if (!firewallCheckers.contains(in.address))
        return;
    std::string reported;
    if (!decodeKadAddress(payload, reported))
        return;
    // The result is not needed; taking the request only keeps it from expiring later.
    pendingRequests.take(in.sender, kadop::firewallCheckResponse);
    uint32_t address = 0;
    try {
        address = parseIpv4(reported);
    } catch (const std::exception&) {
        return;
    }
    if (address == 0)
        return;
    observedAddresses.insert(reported);
    network.setPublicAddress(address);
}

void Kad::onFirewallAck(const Incoming& in, std::string_view)
{
    // Datagrams from addresses outside the current round of checkers have no effect there.
    confirmTcpPortOpen(in.address);
}

void Kad::onPing(const Incoming& in, std::string_view)
{
    // Tells the sender the port its datagram arrived from, which behind an address translator
    // differs from the one it opened.
    sendTo(in.sender, in.receiverKey, kadop::pong, encodeU16(in.sender.port));
}

// --- the tick

void Kad::tick(int64_t now)
{
    // Timeouts come first, so that bootstrap sees the table after the failures are counted. The
    // early return below also keeps an empty table from being saved over an earlier, useful one.
    checkTimeouts(now);
    bootstrap(now);
    answerGate.forgetOld(now);
    firewallGate.forgetOld(now);
    if (routingTable.contactCount() == 0)
        return;
    checkFirewall(now);
    scheduleLookups(now);
    if (now - lastStateSave > kStateSaveEvery)
        saveState();
}

void Kad::checkTimeouts(int64_t now)
{
    for (const KadPendingRequest& request : pendingRequests.takeExpired(seconds(now), kRequestTimeout)) {
        // Only silence on a bootstrap, hello or contact request counts against the contact; an
        // unanswered firewall check, for one, does not. The lookups are told of each expired
        // request either way.
        switch (request.expectedOpcode) {
        case kadop::bootstrapResponse:
        case kadop::helloResponse:
        case kadop::response:
            routingTable.contactFailed(request.contact);
            break;
        default:
            break;
        }
        lookupRequestExpired(request);
    }
    // Runs on every tick, expired requests or not, and after the loop, so that it sees all of this
    // tick's expiries.
    endAndWidenLookups(now);
}

// Here now is in seconds. A new entry starts at zero, meaning not asked yet. The time changes only
// when the answer is true: after an ask at second 100, calls up to 129 are refused without moving
// the limit, and 130 passes.
bool Kad::mayAsk(const KadContact& contact, uint8_t opcode, int64_t now)
{
    auto& last = lastAsked[{contact.address, contact.udpPort, opcode}];
    if (last != 0 && now - last < kAskPause)
        return false;
    last = now;
    return true;
}

void Kad::bootstrap(int64_t now)
{
    // Nine contacts still bootstrap, ten do not. If contacts fail and the count drops again, the
    // asking resumes by itself.
    if (routingTable.contactCount() >= kBootstrapBelow)
        return;
    const std::vector<KadContact> routers = routingTable.routers();
    if (routers.empty())
        return;
    const int64_t secs = seconds(now);
    // Entries this old would no longer hold mayAsk back, so dropping them changes no decision and
    // keeps the map small.
    std::erase_if(lastAsked, [&](const auto& entry) { return secs - entry.second >= kAskPause; });
    // The cursor lives on between ticks, so a long router list is worked through three at a time.
    // With two routers the picks are first, second, first, and mayAsk stops the repeat.
    for (int i = 0; i < 3; ++i) {
        const KadContact& router = routers[routerCursor % routers.size()];
        ++routerCursor;
        if (mayAsk(router, kadop::bootstrapRequest, secs))
            sendRequest(router, kadop::bootstrapRequest, {}, kadop::bootstrapResponse, RequestKind::bootstrap, {});
    }
    const std::string hello = helloPayload();
    // An answered hello adds its sender again with true, so contacts known only from another
    // node's list get to answer for themselves.
    for (const KadContact& contact : routingTable.closest(nodeId, 3, true))
        if (mayAsk(contact, kadop::helloRequest, secs))
            sendRequest(contact, kadop::helloRequest, hello, kadop::helloResponse, RequestKind::bootstrap, {});
}

void Kad::checkFirewall(int64_t now)
{
    // Within the hour after a start this only judges the running round. Started at second 1000, an
    // acknowledgement at 1020 keeps the port open; with none, the first tick after 1090 marks it
    // closed, and a new round may begin at 4600.
    if (firewallCheckStarted != 0 && now - firewallCheckStarted < kFirewallCheckEvery) {
        if (tcpFirewalled || now - firewallCheckStarted <= kFirewallCheckWait
            || tcpOpenConfirmed >= firewallCheckStarted)
            return;
        log::info("ED2K: Kad reports our TCP port closed");
        tcpFirewalled = true;
        return;
    }
    // The start time is not set yet, so a table that is too small is simply looked at again on the
    // next tick.
    if (routingTable.contactCount() < kFirewallCheckers)
        return;
    firewallCheckStarted = now;
    // From here on, answers and acknowledgements from the previous round's nodes count only if
    // they are asked again.
    firewallCheckers.clear();
    // Peers read the user hash as a 128-bit number, in the byte order of a
    // Kad id, and connect to us with it.
    const std::string request = encodeKadFirewallCheck(network.tcpPort(), kadIdFromHash(network.userHash()), 1);
    // Picking around a random id spreads the question over the network and asks different nodes
    // each round, instead of always our own neighbours.
    for (const KadContact& contact : routingTable.closest(randomId(), kFirewallCheckers, false)) {
        uint32_t address = 0;
        try {
            address = parseIpv4(contact.address);
        } catch (const std::exception&) {
            continue;
        }
        // Entered before the request goes out, because replies are accepted only from addresses in
        // this set.
        firewallCheckers.insert(address);
        sendRequest(contact, kadop::firewallCheck, request, kadop::firewallCheckResponse, RequestKind::firewallCheck,
                    {});
    }
}

// One confirmation from a node of the current round is enough. It also reopens a port already
// judged closed, as the set of checkers stays until the next round. The result tells the caller
// whether the address was one of them.
bool Kad::confirmTcpPortOpen(uint32_t address)
{
    if (!firewallCheckers.contains(address))
        return false;
    if (tcpFirewalled)
        log::info("ED2K: Kad reports our TCP port open");
    tcpFirewalled = false;
    // checkFirewall compares this with the start of its round, so a confirmation from an earlier
    // round does not carry over.
    tcpOpenConfirmed = steadyNow();
    return true;
}

// The counts are written as strings, like those of the eDonkey task's status, while kadFirewalled
// is a real boolean; readers depend on these types.
void Kad::writeStatus(Json& out) const
{
    out["kadNodeCount"] = std::to_string(routingTable.contactCount());
    out["kadRouterCount"] = std::to_string(routingTable.routers().size());
    out["kadFirewalled"] = tcpFirewalled;
    out["kadObservedAddressCount"] = std::to_string(observedAddresses.size());
}

}  // namespace tulvo::ed2k
