#include "rpc/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

namespace tulvo::rpc {

namespace {

// A text this long takes the loop long enough to parse that it goes to
// another thread.
constexpr size_t largeText = 256 * 1024;
constexpr std::string_view multicallName = "system.multicall";
// How long a batch may hold the loop when it arrives: a short one is then
// answered at once, a long one goes on in turns behind those before it.
constexpr auto firstSlice = std::chrono::milliseconds(2);

// Same time for every token of a given length: no early exit on the first
// differing byte, so the secret cannot be guessed byte by byte.
bool tokenMatches(std::string_view token, std::string_view secret)
{
    unsigned difference = token.size() != secret.size() ? 1 : 0;
    for (size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(token[i]) ^
                      static_cast<unsigned char>(secret[i % secret.size()]);
    return difference == 0;
}

// The member's value taken out of the request, or a null value.
Json take(Json& request, std::string_view name)
{
    if (auto it = request.find(name); it != request.end())
        return std::move(*it);
    return nullptr;
}

// With a secret, the token is checked while the text is read.
std::optional<Json> parseText(std::string_view text, const std::string& secret)
{
    if (secret.empty())
        return parseRequest(text);
    return parseRequest(text, [&secret](std::string_view first) {
        return tokenMatches(first.substr(tokenPrefix.size()), secret);
    });
}

bool isWordByte(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The secret masked where it stands as a token of its own: a word byte at its
// edge may not continue into a word byte beside it. Masked letter by letter,
// a short secret would garble every word of the line and tell which letters
// it is made of.
std::string maskSecret(std::string_view text, std::string_view secret)
{
    std::string out;
    size_t done = 0;
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
        if (at < done)
            continue;
        const size_t end = at + secret.size();
        const bool joinsLeft = at > 0 && isWordByte(secret.front()) && isWordByte(text[at - 1]);
        const bool joinsRight = end < text.size() && isWordByte(secret.back()) && isWordByte(text[end]);
        if (joinsLeft || joinsRight)
            continue;
        out.append(text.substr(done, at - done));
        out += "***";
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

// Client text made fit for one log line: control bytes and backslashes
// escaped, the secret masked wherever it stands as a token.
std::string loggableText(std::string_view text, const std::string& secret)
{
    if (secret.empty())
        return escapeControlBytes(text);
    return escapeControlBytes(maskSecret(text, secret));
}

void logFailureText(std::string_view method, std::string_view message, const std::string& secret)
{
    log::info("RPC {} failed: {}", loggableText(method, secret), loggableText(message, secret));
}

Json failedEntry(std::string_view message)
{
    Json entry = Json::object();
    entry["code"] = 1;
    entry["message"] = message;
    return entry;
}

// A long list answer built whole, where it is not written in slices.
Json wholeList(const Dispatcher::ListNext& next)
{
    Json answer = Json::array();
    while (std::optional<Json> element = next())
        answer.push_back(std::move(*element));
    return answer;
}

}  // namespace

// A batch, or one multicall, worked through one call at a time in slices
// that give the loop back between them: a client that sends thousands of
// calls at once delays the others by one slice at most. The text form writes
// its answer as it goes, so each envelope's values are freed at once.
class Dispatcher::Batch {
public:
    // `large`: read from a text of largeText bytes or more.
    Batch(Dispatcher& dispatcher, Json request, Channel channel, std::function<void(std::string)> textReply,
          std::function<void(Json)> valueReply, bool large = false)
        : dispatcher_(dispatcher), request_(std::move(request)), channel_(channel), isBatch_(request_.is_array()),
          large_(large), calls_(count()), textReply_(std::move(textReply)), valueReply_(std::move(valueReply))
    {
        if (isBatch_) {
            text_ = textReply_ ? "[" : "";
            answers_ = Json::array();
        }
    }

    // Works for about `slice` (one call at least; to the end with the
    // longest duration); true once answered.
    bool proceed(std::chrono::steady_clock::duration slice)
    {
        using Clock = std::chrono::steady_clock;
        const auto until = slice == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + slice;
        while (!step()) {
            if (waiting() || Clock::now() >= until)
                return false;
        }
        finish();
        return true;
    }

    // The answer built so far, as it waits to be sent.
    size_t answerBytes() const { return text_.size(); }

    // A staged call's part on the pool is not done yet; the dispatcher is
    // told when it is.
    bool waiting() const { return staged_ && !staged_->away->done; }

private:
    struct List {
        ListNext next;
        size_t count = 0;  // elements written
    };
    // What the pool made of a staged call's part, read on the loop once
    // the pool is done.
    struct Away {
        bool done = false;
        std::optional<std::string> failure;
    };
    struct StagedCall {
        Json id;
        std::string name;
        Staged work;
        std::shared_ptr<Away> away;
    };
    struct Multicall {
        Json id;
        Json entries;
        size_t next = 0;
        Json results = Json::array();  // value form; the text form writes to text_
    };

    size_t count() const { return isBatch_ ? request_.size() : 1; }

    // One call, or one element of a list; true once everything is answered.
    bool step()
    {
        if (staged_)
            return stepStaged();
        if (list_) {
            std::optional<Json> element;
            try {
                element = list_->next();
            } catch (const std::exception& e) {
                // Half an answer is written: the list ends where it failed.
                dispatcher_.logFailure("list", e.what());
            }
            if (element) {
                makeRoom();
                if (list_->count++ > 0)
                    text_ += ',';
                repairStrings(*element);
                serializeJson(*element, text_);
                return false;
            }
            list_.reset();
            text_ += "]}";
            return next_ >= count();
        }
        if (multicall_) {
            Multicall& m = *multicall_;
            if (m.next < m.entries.size()) {
                Json entry = dispatcher_.multicallEntry(m.entries[m.next], channel_);
                if (textReply_) {
                    makeRoom();
                    if (m.next > 0)
                        text_ += ',';
                    repairStrings(entry);
                    serializeJson(entry, text_);
                } else {
                    m.results.push_back(std::move(entry));
                }
                m.entries[m.next++] = nullptr;
                ++answeredCalls_;
                return false;
            }
            finishMulticall();
        } else if (next_ < count()) {
            Json& element = isBatch_ ? request_[next_] : request_;
            ++next_;
            if (!element.is_object())
                answer(errorEnvelope(nullptr, -32600, "Invalid Request."));
            else if (isMulticall(element))
                startMulticall(element);
            else if (!startStaged(element) && (!textReply_ || !startList(element)))
                answer(dispatcher_.callTaking(element, channel_));
            // Freed as it goes: tearing down a whole large request at the end
            // would hold the loop as long as a slice does. A request that is
            // one large call goes to the pool to be torn down.
            if (large_ && !isBatch_)
                dispatcher_.discard(std::move(request_));
            else
                element = nullptr;
            ++answeredCalls_;
        }
        return !multicall_ && !list_ && !staged_ && next_ >= count();
    }

    // A list method's answer is written element by element: the envelope
    // up to its result, which is its last member, then the elements.
    bool startList(Json& request)
    {
        Json id;
        Json failure;
        std::optional<ListNext> next = dispatcher_.startList(request, channel_, id, failure);
        if (!next)
            return false;
        if (!*next) {
            answer(std::move(failure));
            return true;
        }
        beginList(id, std::move(*next));
        return true;
    }

    void beginList(const Json& id, ListNext next)
    {
        Json head = resultEnvelope(id, nullptr);
        repairStrings(head);
        beginAnswer();
        serializeJson(head, text_);
        text_.resize(text_.size() - std::string_view("null}").size());
        text_ += '[';
        list_.emplace(List{std::move(next)});
    }

    bool startStaged(Json& request)
    {
        Json id;
        Json failure;
        std::optional<Staged> work = dispatcher_.startStaged(request, channel_, id, failure);
        if (!work)
            return false;
        if (!work->step) {
            answer(std::move(failure));
            return true;
        }
        auto away = std::make_shared<Away>();
        std::string name = request["method"].get<std::string>();
        std::function<void()> job = std::move(work->away);
        staged_.emplace(StagedCall{std::move(id), std::move(name), std::move(*work), away});
        auto run = [job = std::move(job), away] {
            try {
                if (job)
                    job();
            } catch (const std::exception& e) {
                away->failure = e.what();
            }
        };
        if (!dispatcher_.pooled()) {
            run();
            away->done = true;
            return true;
        }
        dispatcher_.offload_(std::move(run), [alive = std::weak_ptr<Dispatcher*>(dispatcher_.self_), away] {
            away->done = true;
            if (auto self = alive.lock())
                (*self)->schedule();
        });
        return true;
    }

    // One step of the staged call on the loop, once the pool has done its
    // part; the call is answered when a step gives its result, or fails.
    bool stepStaged()
    {
        StagedCall& call = *staged_;
        if (!call.away->done)
            return false;
        std::optional<Json> value;
        std::optional<std::string> failure = std::move(call.away->failure);
        if (!failure) {
            try {
                value = call.work.step();
                if (!value)
                    return false;
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        Json id = std::move(call.id);
        const std::string name = std::move(call.name);
        ListNext list = std::move(call.work.list);
        staged_.reset();
        if (failure) {
            dispatcher_.logFailure(name, *failure);
            answer(errorEnvelope(id, 1, *failure));
        } else if (list && textReply_) {
            beginList(id, std::move(list));
        } else {
            answer(resultEnvelope(id, list ? wholeList(list) : std::move(*value)));
        }
        return !multicall_ && !list_ && next_ >= count();
    }

    static bool isMulticall(const Json& request)
    {
        const auto method = request.find("method");
        const auto params = request.find("params");
        return method != request.end() && method->is_string()
               && method->get_ref<const std::string&>() == multicallName
               && (params == request.end() || params->is_array());
    }

    void startMulticall(Json& request)
    {
        Json id = take(request, "id");
        Json params = take(request, "params");
        if (params.is_null())
            params = Json::array();
        try {
            dispatcher_.authorize(std::string(multicallName), params);
            if (params.empty() || !params[0].is_array())
                throwError(ErrorCode::Generic, "system.multicall expects an array");
        } catch (const std::exception& e) {
            dispatcher_.logFailure(multicallName, e.what());
            answer(errorEnvelope(id, 1, e.what()));
            return;
        }
        calls_ += params[0].size();
        if (textReply_) {
            // The envelope's text up to its results, which are written
            // straight after it: "result" is its last member.
            Json head = resultEnvelope(id, nullptr);
            repairStrings(head);
            beginAnswer();
            serializeJson(head, text_);
            text_.resize(text_.size() - std::string_view("null}").size());
            text_ += '[';
        }
        multicall_.emplace(Multicall{std::move(id), std::move(params[0])});
    }

    void finishMulticall()
    {
        Multicall m = std::move(*multicall_);
        multicall_.reset();
        if (textReply_)
            text_ += "]}";
        else
            answer(resultEnvelope(m.id, std::move(m.results)));
    }

    void answer(Json envelope)
    {
        if (textReply_) {
            repairStrings(envelope);
            beginAnswer();
            serializeJson(envelope, text_);
        } else if (isBatch_) {
            answers_.push_back(std::move(envelope));
        } else {
            answers_ = std::move(envelope);
        }
    }

    // Text form: each envelope is written straight into the answer, with no
    // copy of its own; large answers would otherwise be copied whole.
    void beginAnswer()
    {
        makeRoom();
        if (isBatch_ && answered_++ > 0)
            text_ += ',';
    }

    // Doubling a large answer as it grows copies it whole within one step,
    // and the fresh pages of a copy cost more than thousands of calls: room
    // for the whole answer, as the calls answered so far project it, is
    // taken before it fills. Pages count only once written, so a projection
    // that is too large costs no memory.
    void makeRoom()
    {
        constexpr size_t headroom = 64 * 1024;
        if (text_.capacity() - text_.size() > headroom || answeredCalls_ == 0)
            return;
        const size_t projected = text_.size() / answeredCalls_ * calls_;
        text_.reserve(std::max(text_.capacity() * 2, projected + projected / 4));
    }

    void finish()
    {
        if (!textReply_) {
            valueReply_(std::move(answers_));
            return;
        }
        if (isBatch_)
            text_ += ']';
        textReply_(std::move(text_));
    }

    Dispatcher& dispatcher_;
    Json request_;
    const Channel channel_;
    const bool isBatch_;
    const bool large_;
    size_t next_ = 0;
    // Every call of the request, multicall entries included, and those
    // answered so far.
    size_t calls_;
    size_t answeredCalls_ = 0;
    std::function<void(std::string)> textReply_;
    std::function<void(Json)> valueReply_;
    std::string text_;  // text form: the answer so far
    size_t answered_ = 0;
    Json answers_;  // value form: the envelopes so far, or the one
    std::optional<Multicall> multicall_;
    std::optional<List> list_;
    std::optional<StagedCall> staged_;
};

Dispatcher::Dispatcher(std::function<std::string()> secret, Defer defer, Offload offload)
    : secret_(std::move(secret)), defer_(std::move(defer)), offload_(std::move(offload)),
      self_(std::make_shared<Dispatcher*>(this))
{
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add(std::string name, Handler handler, Effect effect)
{
    handlers_.push_back(Method{std::move(name), std::move(handler), effect, {}, {}});
}

void Dispatcher::addList(std::string name, ListHandler handler, Effect effect)
{
    Handler whole = [handler](Json& params) { return wholeList(handler(params)); };
    handlers_.push_back(Method{std::move(name), std::move(whole), effect, std::move(handler), {}});
}

void Dispatcher::addStaged(std::string name, StagedHandler handler, Effect effect)
{
    Handler whole = [handler](Json& params) {
        Staged work = handler(params);
        if (work.away)
            work.away();
        for (;;)
            if (std::optional<Json> value = work.step())
                return work.list ? wholeList(work.list) : std::move(*value);
    };
    handlers_.push_back(Method{std::move(name), std::move(whole), effect, {}, std::move(handler)});
}

void Dispatcher::addAsync(std::string name, AsyncHandler handler, Effect effect)
{
    asyncHandlers_.push_back(AsyncMethod{std::move(name), std::move(handler), effect});
}

std::vector<std::string> Dispatcher::listMethods() const
{
    std::vector<std::string> names;
    names.reserve(handlers_.size() + asyncHandlers_.size());
    for (const auto& entry : handlers_)
        names.push_back(entry.name);
    for (const auto& entry : asyncHandlers_)
        names.push_back(entry.name);
    return names;
}

std::vector<std::string> Dispatcher::notifications()
{
    return {"tulvo.onDownloadStart",    "tulvo.onDownloadPause", "tulvo.onDownloadStop",
            "tulvo.onDownloadComplete", "tulvo.onDownloadError", "tulvo.onBtDownloadComplete"};
}

const Dispatcher::Method* Dispatcher::findHandler(std::string_view name) const
{
    for (const auto& entry : handlers_)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

const Dispatcher::AsyncMethod* Dispatcher::findAsyncHandler(std::string_view name) const
{
    for (const auto& entry : asyncHandlers_)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

void Dispatcher::authorize(const std::string& method, Json& params) const
{
    std::string token;
    if (!params.empty() && params[0].is_string()) {
        const auto& first = params[0].get_ref<const std::string&>();
        if (first.starts_with(tokenPrefix)) {
            token = first.substr(tokenPrefix.size());
            params.erase(params.begin());
        }
    }
    if (method == "system.listMethods" || method == "system.listNotifications")
        return;
    const std::string secret = secret_();
    if (secret.empty())
        return;
    // A multicall without a token of its own leaves the check to each call.
    if (method == multicallName && token.empty())
        return;
    if (token.empty() || !tokenMatches(token, secret))
        throwError(ErrorCode::Generic, "Unauthorized");
}

void Dispatcher::admit(const std::string& method, Effect effect, Channel channel) const
{
    if (channel == Channel::Query && effect == Effect::Changes && secret_().empty())
        throwError(ErrorCode::Generic,
                   "{} changes the program: over GET it needs --rpc-secret; send it by POST or WebSocket", method);
}

Json Dispatcher::multicallEntry(Json& entry, Channel channel)
{
    const Json* name = nullptr;
    if (entry.is_object())
        if (auto it = entry.find("methodName"); it != entry.end() && it->is_string())
            name = &*it;
    if (!name || name->get_ref<const std::string&>() == multicallName)
        return failedEntry("Invalid call");
    Json inner = Json::array();
    if (auto it = entry.find("params"); it != entry.end() && it->is_array())
        inner = std::move(*it);
    try {
        Json wrapped = Json::array();
        wrapped.push_back(invoke(name->get<std::string>(), std::move(inner), channel));
        return wrapped;
    } catch (const std::exception& e) {
        return failedEntry(e.what());
    }
}

Json Dispatcher::multicall(Json& params, Channel channel)
{
    if (params.empty() || !params[0].is_array())
        throwError(ErrorCode::Generic, "system.multicall expects an array");
    Json results = Json::array();
    for (auto& entry : params[0])
        results.push_back(multicallEntry(entry, channel));
    return results;
}

Json Dispatcher::invoke(const std::string& method, Json params, Channel channel)
{
    return invokeOn(method, params, channel);
}

Json Dispatcher::invokeOn(const std::string& method, Json& params, Channel channel)
{
    authorize(method, params);
    if (method == multicallName)
        return multicall(params, channel);
    if (const Method* handler = findHandler(method)) {
        admit(method, handler->effect, channel);
        return handler->handler(params);
    }
    if (findAsyncHandler(method))
        throwError(ErrorCode::Generic, "{} must be called alone", method);
    throwError(ErrorCode::Generic, "No such method: {}", method);
}

Json Dispatcher::call(const Json& request)
{
    Json copy = request;
    return callTaking(copy, Channel::Body);
}

Json Dispatcher::callTaking(Json& request, Channel channel)
{
    Json id = take(request, "id");
    auto method = request.find("method");
    if (method == request.end() || !method->is_string())
        return errorEnvelope(id, -32600, "Invalid Request.");
    // The parameters stay in the request, which its owner frees: a large
    // one is torn down off the loop.
    Json noParams = Json::array();
    Json* params = &noParams;
    if (auto it = request.find("params"); it != request.end()) {
        if (!it->is_array())
            return errorEnvelope(id, -32602, "Invalid params.");
        params = &*it;
    }
    const auto& name = method->get_ref<const std::string&>();
    try {
        return resultEnvelope(id, invokeOn(name, *params, channel));
    } catch (const std::exception& e) {
        logFailure(name, e.what());
        return errorEnvelope(id, 1, e.what());
    }
}

template <typename Next>
std::optional<Next> Dispatcher::startLong(Json& request, Channel channel, Json& id, Json& failure,
                                          bool (*has)(const Method&),
                                          const std::function<Next(const Method&, Json&)>& begin)
{
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string())
        return std::nullopt;
    const Method* handler = findHandler(method->get_ref<const std::string&>());
    if (!handler || !has(*handler))
        return std::nullopt;
    const auto params = request.find("params");
    if (params != request.end() && !params->is_array())
        return std::nullopt;
    id = take(request, "id");
    const std::string name = handler->name;
    Json noParams = Json::array();
    Json& parameters = params == request.end() ? noParams : *params;
    try {
        authorize(name, parameters);
        admit(name, handler->effect, channel);
        return begin(*handler, parameters);
    } catch (const std::exception& e) {
        logFailure(name, e.what());
        failure = errorEnvelope(id, 1, e.what());
        return Next{};
    }
}

std::optional<Dispatcher::ListNext> Dispatcher::startList(Json& request, Channel channel, Json& id, Json& failure)
{
    return startLong<ListNext>(
        request, channel, id, failure, [](const Method& m) { return static_cast<bool>(m.list); },
        [](const Method& handler, Json& parameters) { return handler.list(parameters); });
}

std::optional<Dispatcher::Staged> Dispatcher::startStaged(Json& request, Channel channel, Json& id, Json& failure)
{
    return startLong<Staged>(request, channel, id, failure, [](const Method& m) { return static_cast<bool>(m.staged); },
                             [](const Method& handler, Json& parameters) {
                                 Staged work = handler.staged(parameters);
                                 if (!work.step)
                                     throwError(ErrorCode::Generic, "{} has nothing to do", handler.name);
                                 return work;
                             });
}

Json Dispatcher::handle(const Json& request)
{
    if (request.is_object())
        return call(request);
    if (!request.is_array())
        return errorEnvelope(nullptr, -32600, "Invalid Request.");
    Json answers = Json::array();
    for (const auto& element : request)
        answers.push_back(element.is_object() ? call(element)
                                              : errorEnvelope(nullptr, -32600, "Invalid Request."));
    return answers;
}

const Dispatcher::AsyncMethod* Dispatcher::asyncTarget(const Json& request) const
{
    if (!request.is_object())
        return nullptr;
    auto method = request.find("method");
    auto params = request.find("params");
    if (method == request.end() || !method->is_string() || (params != request.end() && !params->is_array()))
        return nullptr;
    return findAsyncHandler(method->get_ref<const std::string&>());
}

void Dispatcher::respond(const Json& request, std::function<void(Json)> reply)
{
    if (const AsyncMethod* method = asyncTarget(request)) {
        Json copy = request;
        respondLater(copy, *method, Channel::Body, std::move(reply));
        return;
    }
    if (!request.is_object() && !request.is_array()) {
        reply(errorEnvelope(nullptr, -32600, "Invalid Request."));
        return;
    }
    startBatch(std::make_shared<Batch>(*this, request, Channel::Body, nullptr, std::move(reply)), Owner{});
}

void Dispatcher::respondLater(Json& request, const AsyncMethod& method, Channel channel,
                              std::function<void(Json)> reply)
{
    Json id = take(request, "id");
    std::string name = request["method"].get<std::string>();
    Json params = take(request, "params");
    if (params.is_null())
        params = Json::array();
    // Shared by both callbacks so that whichever runs first answers and every
    // later call is ignored.
    struct Pending {
        Json id;
        std::string name;
        std::function<void(Json)> reply;
        bool answered = false;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(id), name, std::move(reply)});
    Reply answer{
        [pending](Json value) {
            if (std::exchange(pending->answered, true))
                return;
            pending->reply(resultEnvelope(pending->id, std::move(value)));
        },
        // The secret source, not the dispatcher: a late answer may arrive
        // while the dispatcher is being torn down.
        [secret = secret_, pending](std::string message) {
            if (std::exchange(pending->answered, true))
                return;
            logFailureText(pending->name, message, secret());
            pending->reply(errorEnvelope(pending->id, 1, message));
        }};
    try {
        authorize(name, params);
        admit(name, method.effect, channel);
        method.handler(params, answer);
    } catch (const std::exception& e) {
        answer.error(e.what());
    }
}

void Dispatcher::handle(std::string text, std::function<void(std::string)> reply, Channel channel,
                        std::weak_ptr<const void> client)
{
    // An empty pointer names no client.
    const std::weak_ptr<const void> none;
    Owner owner{client, client.owner_before(none) || none.owner_before(client)};
    if (!offload_ || !defer_ || text.size() < largeText) {
        answerText(parseText(text, secret_()), std::move(reply), channel, std::move(owner));
        return;
    }
    // Read off the loop, one at a time and in turn with the long batches:
    // several large texts at once would take every processor from the loop.
    queue_.push_back(Work{nullptr, std::move(text), std::move(reply), channel, std::move(owner), false});
    schedule();
}

void Dispatcher::answerText(std::optional<Json> request, std::function<void(std::string)> reply, Channel channel,
                            Owner owner)
{
    if (!request) {
        reply(serializeJson(errorEnvelope(nullptr, -32700, "Parse error.")));
        return;
    }
    if (const AsyncMethod* method = asyncTarget(*request)) {
        respondLater(*request, *method, channel, [reply = std::move(reply)](Json answer) {
            repairStrings(answer);
            reply(serializeJson(answer));
        });
        return;
    }
    if (!request->is_object() && !request->is_array()) {
        reply(serializeJson(errorEnvelope(nullptr, -32600, "Invalid Request.")));
        return;
    }
    startBatch(std::make_shared<Batch>(*this, std::move(*request), channel, std::move(reply), nullptr),
               std::move(owner));
}

void Dispatcher::startBatch(std::shared_ptr<Batch> batch, Owner owner)
{
    if (!defer_) {
        batch->proceed(std::chrono::steady_clock::duration::max());
        return;
    }
    // While the answers waiting to be sent are past the budget, a batch's
    // first slice is one call: a short request is still answered, a long
    // one builds nothing before its turn (many at once built the budget over
    // again).
    const auto first = !gate_ || gate_(0) ? std::min<std::chrono::steady_clock::duration>(sliceTime_, firstSlice)
                                          : std::chrono::steady_clock::duration::zero();
    if (batch->proceed(first))
        return;
    queue_.push_back(Work{std::move(batch), {}, {}, Channel::Body, std::move(owner), false});
    schedule();
}

void Dispatcher::schedule()
{
    if (scheduled_ || held_ || queue_.empty())
        return;
    scheduled_ = true;
    defer_([alive = std::weak_ptr<Dispatcher*>(self_)] {
        if (auto self = alive.lock())
            (*self)->runQueue();
    });
}

// One turn: a slice of the first batch, or the start of its parse. Between
// turns the loop serves everything else that waits.
void Dispatcher::runQueue()
{
    scheduled_ = false;
    while (!queue_.empty() && queue_.front().owner.gone() && !queue_.front().parsing)
        queue_.pop_front();
    if (queue_.empty())
        return;
    if (!queue_.front().batch) {
        parseFront();
        return;
    }
    std::shared_ptr<Batch> batch = queue_.front().batch;
    // Its staged call is on the pool: the pool's answer schedules the next
    // turn.
    if (batch->waiting())
        return;
    if (gate_ && !gate_(batch->answerBytes())) {
        held_ = true;
        return;
    }
    if (batch->proceed(sliceTime_))
        queue_.pop_front();
    schedule();
}

void Dispatcher::parseFront()
{
    Work& front = queue_.front();
    if (front.parsing)
        return;
    front.parsing = true;
    auto text = std::make_shared<std::string>(std::move(front.text));
    auto parsed = std::make_shared<std::optional<Json>>();
    // The text goes with the parse, on the pool: freeing it there keeps the
    // loop clear of that too. The secret is read here, on the loop.
    offload_([text, parsed, secret = secret_()] {
                 *parsed = parseText(*text, secret);
                 std::string().swap(*text);
             },
             [alive = std::weak_ptr<Dispatcher*>(self_), parsed] {
                 if (auto self = alive.lock())
                     (*self)->parsedFront(std::move(*parsed));
             });
}

void Dispatcher::parsedFront(std::optional<Json> request)
{
    Work& front = queue_.front();
    if (front.owner.gone()) {
        queue_.pop_front();
        schedule();
        return;
    }
    if (request && !asyncTarget(*request) && (request->is_object() || request->is_array())) {
        // It keeps its place in the queue.
        front.batch = std::make_shared<Batch>(*this, std::move(*request), front.channel, std::move(front.reply),
                                              nullptr, true);
        front.parsing = false;
        schedule();
        return;
    }
    Work work = std::move(front);
    queue_.pop_front();
    answerText(std::move(request), std::move(work.reply), work.channel, std::move(work.owner));
    schedule();
}

void Dispatcher::offload(std::function<void()> job, std::function<void()> done)
{
    if (!offload_) {
        job();
        done();
        return;
    }
    offload_(std::move(job), [alive = std::weak_ptr<Dispatcher*>(self_), done = std::move(done)] {
        if (!alive.expired())
            done();
    });
}

void Dispatcher::discard(Json value)
{
    if (!offload_)
        return;
    auto doomed = std::make_shared<Json>(std::move(value));
    offload_([doomed] { *doomed = nullptr; }, [] {});
}

void Dispatcher::dropAbandoned()
{
    std::erase_if(queue_, [](const Work& work) { return work.owner.gone() && !work.parsing; });
}

void Dispatcher::outputDrained()
{
    if (!held_)
        return;
    held_ = false;
    schedule();
}

Json Dispatcher::errorEnvelope(const Json& id, int64_t code, std::string_view message)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    Json envelope = Json::object();
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    envelope["error"] = std::move(error);
    return envelope;
}

Json Dispatcher::resultEnvelope(const Json& id, Json value)
{
    Json envelope = Json::object();
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    envelope["result"] = std::move(value);
    return envelope;
}

void Dispatcher::repairStrings(Json& value)
{
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* current = pending.back();
        pending.pop_back();
        if (current->is_string()) {
            auto& text = current->get_ref<std::string&>();
            if (!isValidUtf8(text))
                text = repairUtf8(text);
        } else if (current->is_structured()) {
            for (auto& element : *current)
                pending.push_back(&element);
        }
    }
}

std::string Dispatcher::loggable(std::string_view text) const
{
    return loggableText(text, secret_());
}

void Dispatcher::logFailure(std::string_view method, std::string_view message) const
{
    logFailureText(method, message, secret_());
}

}  // namespace tulvo::rpc
