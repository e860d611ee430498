#include "rpc/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

namespace tulvo::rpc {

namespace {

constexpr std::string_view tokenPrefix = "token:";
// A text this long takes the loop long enough to parse that it goes to
// another thread.
constexpr size_t largeText = 256 * 1024;
constexpr std::string_view multicallName = "system.multicall";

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

Json idOf(const Json& request)
{
    if (request.is_object())
        if (auto it = request.find("id"); it != request.end())
            return *it;
    return nullptr;
}

// Client text made fit for one log line: control bytes and backslashes
// escaped, the secret masked wherever it appears.
std::string loggableText(std::string_view text, const std::string& secret)
{
    if (secret.empty())
        return escapeControlBytes(text);
    return escapeControlBytes(replaceAll(text, secret, "***"));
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

}  // namespace

// A batch, or one multicall, worked through one call at a time in slices
// that give the loop back between them: a client that sends thousands of
// calls at once delays the others by one slice at most. The text form writes
// its answer as it goes, so each envelope's values are freed at once.
class Dispatcher::Batch : public std::enable_shared_from_this<Batch> {
public:
    Batch(Dispatcher& dispatcher, Json request, std::function<void(std::string)> textReply,
          std::function<void(Json)> valueReply)
        : dispatcher_(dispatcher), alive_(dispatcher.self_), request_(std::move(request)),
          isBatch_(request_.is_array()), calls_(count()), textReply_(std::move(textReply)),
          valueReply_(std::move(valueReply))
    {
        if (isBatch_) {
            text_ = textReply_ ? "[" : "";
            answers_ = Json::array();
        }
    }

    void proceed()
    {
        const auto until = std::chrono::steady_clock::now() + dispatcher_.sliceTime_;
        while (!step()) {
            if (dispatcher_.defer_ && std::chrono::steady_clock::now() >= until) {
                dispatcher_.defer_([self = shared_from_this()] {
                    if (!self->alive_.expired())
                        self->proceed();
                });
                return;
            }
        }
        finish();
    }

private:
    struct Multicall {
        Json id;
        Json entries;
        size_t next = 0;
        Json results = Json::array();  // value form; the text form writes to text_
    };

    size_t count() const { return isBatch_ ? request_.size() : 1; }

    // One call; true once everything is answered.
    bool step()
    {
        if (multicall_) {
            Multicall& m = *multicall_;
            if (m.next < m.entries.size()) {
                Json entry = dispatcher_.multicallEntry(m.entries[m.next]);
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
            else
                answer(dispatcher_.call(element));
            // Freed as it goes: tearing down a whole large request at the end
            // would hold the loop as long as a slice does.
            element = nullptr;
            ++answeredCalls_;
        }
        return !multicall_ && next_ >= count();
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
        Json id = idOf(request);
        Json params = Json::array();
        if (auto it = request.find("params"); it != request.end())
            params = std::move(*it);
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
    std::weak_ptr<Dispatcher*> alive_;
    Json request_;
    const bool isBatch_;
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
};

Dispatcher::Dispatcher(std::function<std::string()> secret, Defer defer, Offload offload)
    : secret_(std::move(secret)), defer_(std::move(defer)), offload_(std::move(offload)),
      self_(std::make_shared<Dispatcher*>(this))
{
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add(std::string name, Handler handler)
{
    handlers_.emplace_back(std::move(name), std::move(handler));
}

void Dispatcher::addAsync(std::string name, AsyncHandler handler)
{
    asyncHandlers_.emplace_back(std::move(name), std::move(handler));
}

std::vector<std::string> Dispatcher::listMethods() const
{
    std::vector<std::string> names;
    names.reserve(handlers_.size() + asyncHandlers_.size());
    for (const auto& entry : handlers_)
        names.push_back(entry.first);
    for (const auto& entry : asyncHandlers_)
        names.push_back(entry.first);
    return names;
}

std::vector<std::string> Dispatcher::notifications()
{
    return {"tulvo.onDownloadStart",    "tulvo.onDownloadPause", "tulvo.onDownloadStop",
            "tulvo.onDownloadComplete", "tulvo.onDownloadError", "tulvo.onBtDownloadComplete"};
}

const Dispatcher::Handler* Dispatcher::findHandler(std::string_view name) const
{
    for (const auto& entry : handlers_)
        if (entry.first == name)
            return &entry.second;
    return nullptr;
}

const Dispatcher::AsyncHandler* Dispatcher::findAsyncHandler(std::string_view name) const
{
    for (const auto& entry : asyncHandlers_)
        if (entry.first == name)
            return &entry.second;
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

Json Dispatcher::multicallEntry(const Json& entry)
{
    const Json* name = nullptr;
    if (entry.is_object())
        if (auto it = entry.find("methodName"); it != entry.end() && it->is_string())
            name = &*it;
    if (!name || name->get_ref<const std::string&>() == multicallName)
        return failedEntry("Invalid call");
    Json inner = Json::array();
    if (auto it = entry.find("params"); it != entry.end() && it->is_array())
        inner = *it;
    try {
        Json wrapped = Json::array();
        wrapped.push_back(invoke(name->get<std::string>(), std::move(inner)));
        return wrapped;
    } catch (const std::exception& e) {
        return failedEntry(e.what());
    }
}

Json Dispatcher::multicall(Json& params)
{
    if (params.empty() || !params[0].is_array())
        throwError(ErrorCode::Generic, "system.multicall expects an array");
    Json results = Json::array();
    for (const auto& entry : params[0])
        results.push_back(multicallEntry(entry));
    return results;
}

Json Dispatcher::invoke(const std::string& method, Json params)
{
    authorize(method, params);
    if (method == multicallName)
        return multicall(params);
    if (const Handler* handler = findHandler(method))
        return (*handler)(params);
    if (findAsyncHandler(method))
        throwError(ErrorCode::Generic, "{} must be called alone", method);
    throwError(ErrorCode::Generic, "No such method: {}", method);
}

Json Dispatcher::call(const Json& request)
{
    Json id = idOf(request);
    auto method = request.find("method");
    if (method == request.end() || !method->is_string())
        return errorEnvelope(id, -32600, "Invalid Request.");
    Json params = Json::array();
    if (auto it = request.find("params"); it != request.end()) {
        if (!it->is_array())
            return errorEnvelope(id, -32602, "Invalid params.");
        params = *it;
    }
    const auto& name = method->get_ref<const std::string&>();
    try {
        return resultEnvelope(id, invoke(name, std::move(params)));
    } catch (const std::exception& e) {
        logFailure(name, e.what());
        return errorEnvelope(id, 1, e.what());
    }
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

const Dispatcher::AsyncHandler* Dispatcher::asyncTarget(const Json& request) const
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
    if (const AsyncHandler* handler = asyncTarget(request)) {
        respondLater(request, *handler, std::move(reply));
        return;
    }
    if (!request.is_object() && !request.is_array()) {
        reply(errorEnvelope(nullptr, -32600, "Invalid Request."));
        return;
    }
    std::make_shared<Batch>(*this, request, nullptr, std::move(reply))->proceed();
}

void Dispatcher::respondLater(const Json& request, const AsyncHandler& handler, std::function<void(Json)> reply)
{
    Json id = idOf(request);
    std::string name = request["method"].get<std::string>();
    Json params = request.contains("params") ? request["params"] : Json::array();
    // Shared by both callbacks so that whichever runs first answers and every
    // later call is ignored.
    struct Pending {
        Json id;
        std::string name;
        std::function<void(Json)> reply;
        bool answered = false;
    };
    auto pending = std::make_shared<Pending>(Pending{id, name, std::move(reply)});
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
        handler(params, answer);
    } catch (const std::exception& e) {
        answer.error(e.what());
    }
}

void Dispatcher::handle(std::string text, std::function<void(std::string)> reply)
{
    if (!offload_ || text.size() < largeText) {
        answerText(parseJson(text), std::move(reply));
        return;
    }
    auto owned = std::make_shared<std::string>(std::move(text));
    auto parsed = std::make_shared<std::optional<Json>>();
    // The text goes with the parse, on the pool: freeing it there keeps the
    // loop clear of that too.
    offload_([owned, parsed] {
                 *parsed = parseJson(*owned);
                 std::string().swap(*owned);
             },
             [alive = std::weak_ptr<Dispatcher*>(self_), parsed, reply = std::move(reply)] {
                 if (auto self = alive.lock())
                     (*self)->answerText(std::move(*parsed), reply);
             });
}

void Dispatcher::answerText(std::optional<Json> request, std::function<void(std::string)> reply)
{
    if (!request) {
        reply(serializeJson(errorEnvelope(nullptr, -32700, "Parse error.")));
        return;
    }
    if (const AsyncHandler* handler = asyncTarget(*request)) {
        respondLater(*request, *handler, [reply = std::move(reply)](Json answer) {
            repairStrings(answer);
            reply(serializeJson(answer));
        });
        return;
    }
    if (!request->is_object() && !request->is_array()) {
        reply(serializeJson(errorEnvelope(nullptr, -32600, "Invalid Request.")));
        return;
    }
    std::make_shared<Batch>(*this, std::move(*request), std::move(reply), nullptr)->proceed();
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
