#include "media/json_input.h"

#include <set>
#include <vector>

#include "media/failure.h"

namespace tulvo::media {

void JsonRefusal::fail() const
{
    throw Failure(FailureKind::UnsupportedSource, message);
}

namespace {

struct TooDeep {};
struct RepeatedMember {};

}  // namespace

nlohmann::json parseStrictJson(std::string_view text, const JsonRefusal& refusal)
{
    using Event = nlohmann::json::parse_event_t;
    // One set of member names per open object; arrays push an empty one so
    // that the stack follows the nesting.
    std::vector<std::set<std::string>> members;
    auto check = [&members](int depth, Event event, nlohmann::json& parsed) {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // The depth counts the containers already open around this one.
            if (depth >= kMaxJsonDepth)
                throw TooDeep{};
            members.emplace_back();
            break;
        case Event::object_end:
        case Event::array_end:
            if (!members.empty())
                members.pop_back();
            break;
        case Event::key:
            if (members.empty() || !members.back().insert(parsed.get<std::string>()).second)
                throw RepeatedMember{};
            break;
        case Event::value:
            break;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), check, true, false);
    } catch (const TooDeep&) {
    } catch (const RepeatedMember&) {
    } catch (const nlohmann::json::exception&) {
    }
    refusal.fail();
}

std::string memberString(const nlohmann::json& value, std::string_view name, size_t maxBytes,
                         const JsonRefusal& refusal)
{
    if (!value.is_object())
        refusal.fail();
    auto member = value.find(name);
    if (member == value.end() || !member->is_string())
        refusal.fail();
    const auto& text = member->get_ref<const std::string&>();
    if (text.size() > maxBytes)
        refusal.fail();
    return text;
}

std::string stringField(const nlohmann::json& value, std::string_view name, size_t maxBytes)
{
    return memberString(value, name, maxBytes, kContextsRefusal);
}

const nlohmann::json& object(const nlohmann::json& value)
{
    if (!value.is_object())
        kPlanRefusal.fail();
    return value;
}

const nlohmann::json& array(const nlohmann::json& object, std::string_view name, size_t maxElements)
{
    auto member = object.find(name);
    if (member == object.end() || !member->is_array() || member->size() > maxElements)
        kPlanRefusal.fail();
    return *member;
}

std::string field(const nlohmann::json& object, std::string_view name, size_t maxBytes)
{
    std::string text = memberString(object, name, maxBytes, kPlanRefusal);
    if (text.find('\0') != std::string::npos)
        kPlanRefusal.fail();
    return text;
}

}  // namespace tulvo::media
