// XML-RPC documents to JSON-RPC requests and JSON-RPC answers back to
// methodResponse documents.
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "rpc/xml_rpc.h"

namespace tulvo::rpc::xml {
namespace {

// Wraps raw text in a methodCall whose method is always m. The text is neither checked nor
// escaped, so a test can pass a bare value or an empty param and reach the refusals for malformed
// params, while param() supplies the well-formed case.
std::string call(const std::string& params)
{
    return "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params>" + params +
           "</params></methodCall>";
}

// Puts the given text between the value tags as it stands: markup becomes a typed element, and
// plain text becomes a value with no type element, which decodes as a string.
std::string param(const std::string& value)
{
    return "<param><value>" + value + "</value></param>";
}

// Elements open at the innermost point: methodCall, params, param, value,
// three per array level, and those of the innermost text.
std::string nestedArrays(size_t levels, const std::string& inner)
{
    // methodCall, params, param, value: then array/data/value triples.
    std::string open, close;
    // Each turn adds three open elements, so 20 levels give 4 + 60 = 64 with bare text inside, and
    // 65 when the inner text is itself an element such as string. Zero levels leave a plain single
    // value.
    for (size_t i = 0; i < levels; ++i) {
        open += "<array><data><value>";
        close = "</value></data></array>" + close;
    }
    return call(param(open + inner + close));
}

// Compares through serialized text, so the expected strings also pin key order and number
// spelling, such as 1.5E0. An Error from decodeRequest is not caught here and ends the calling
// test.
std::string decodedParams(const std::string& document)
{
    return serializeJson(decodeRequest(document)["params"]);
}

TEST(XmlRpcDecode, Values)
{
    struct Case {
        const char* name;
        std::string value;
        std::string json;
    };
    // Each value is the only param, hence the outer brackets in every expected text. In the
    // repeated key case b is 1, then a is 2, then b is 3: b keeps its first place but takes the
    // last value, and the numbers stay quoted because their values have no type element. Base64
    // content is passed on as text, not decoded.
    const Case cases[] = {
        {"bare text keeps its spaces", " a b ", R"([" a b "])"},
        {"string element", "<string> x </string>", R"([" x "])"},
        {"int with spaces", "<int> 42 </int>", "[42]"},
        {"i4 with plus", "<i4>+7</i4>", "[7]"},
        {"i8 smallest", "<i8>-9223372036854775808</i8>", "[-9223372036854775808]"},
        {"leading zeros", "<int>007</int>", "[7]"},
        {"boolean one with spaces", "<boolean> 1 </boolean>", "[true]"},
        {"boolean zero", "<boolean>0</boolean>", "[false]"},
        {"double", "<double>1.5</double>", "[1.5E0]"},
        {"date stays text", "<dateTime.iso8601>20240101T00:00:00</dateTime.iso8601>", R"(["20240101T00:00:00"])"},
        {"base64 loses white space only", "<base64> YW\n Jj\r\t </base64>", R"(["YWJj"])"},
        {"nil", "<nil/>", "[null]"},
        {"array skips other children", "<array><data><value>a</value><x/><value><int>1</int></value></data></array>",
         R"([["a",1]])"},
        {"array without data", "<array/>", "[[]]"},
        {"struct in order, repeated key keeps last",
         "<struct><member><name>b</name><value>1</value></member><member><name>a</name><value>2</value></member>"
         "<member><name>b</name><value>3</value></member></struct>",
         R"([{"b":"3","a":"2"}])"},
        {"entity references are plain text", "<string>&lt;&amp;</string>", R"(["<&"])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodedParams(call(param(c.value))), c.json) << c.name;
}

TEST(XmlRpcDecode, Refusals)
{
    struct Case {
        const char* name;
        std::string document;
        std::string message;
    };
    // Whole documents rather than values, since some refusals concern the root, the method name or
    // the DOCTYPE. 9223372036854775808 is one more than a signed 64-bit integer holds, whereas the
    // same digits with a minus sign are accepted in the Values test. An entity declaration is
    // refused even when nothing refers to it.
    const Case cases[] = {
        {"int plus alone", call(param("<int>+</int>")), "Invalid XML-RPC integer +"},
        {"int minus alone", call(param("<int>-</int>")), "Invalid XML-RPC integer -"},
        {"int plus minus", call(param("<int>+-5</int>")), "Invalid XML-RPC integer +-5"},
        {"int hex", call(param("<int>0x10</int>")), "Invalid XML-RPC integer 0x10"},
        {"int with inner space", call(param("<int>1 2</int>")), "Invalid XML-RPC integer 1 2"},
        {"int too large", call(param("<i8>9223372036854775808</i8>")), "Invalid XML-RPC integer 9223372036854775808"},
        {"boolean word", call(param("<boolean>true</boolean>")), "Invalid XML-RPC boolean true"},
        {"double word", call(param("<double>abc</double>")), "Invalid XML-RPC double abc"},
        {"unknown type", call(param("<float>1</float>")), "Unsupported XML-RPC type float"},
        {"struct member without value", call(param("<struct><member><name>a</name></member></struct>")),
         "Invalid XML-RPC struct member"},
        {"struct with a stray child", call(param("<struct><x/></struct>")), "Invalid XML-RPC struct member"},
        {"params holding something else", call("<value>1</value>"), "Invalid XML-RPC param"},
        {"param without value", call("<param/>"), "Invalid XML-RPC param"},
        {"blank method name", "<methodCall><methodName> \n </methodName></methodCall>",
         "XML-RPC methodCall has no methodName"},
        {"no method name", "<methodCall/>", "XML-RPC methodCall has no methodName"},
        {"other root", "<methodResponse><methodName>m</methodName></methodResponse>", "Not an XML-RPC methodCall"},
        {"not XML", "<methodCall>", "Invalid XML-RPC document: no element found"},
        {"unused entity declaration",
         "<!DOCTYPE methodCall [<!ENTITY a \"b\">]><methodCall><methodName>m</methodName></methodCall>",
         "XML-RPC documents must not declare entities"},
        {"external entity declaration",
         "<!DOCTYPE methodCall [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><methodCall><methodName>&x;</methodName></methodCall>",
         "XML-RPC documents must not declare entities"},
        {"65 levels", nestedArrays(20, "<string>x</string>"), "XML-RPC document is nested too deeply"},
    };
    for (const auto& c : cases) {
        // Only Error is caught, so an exception of another type fails the test and skips the
        // remaining cases.
        try {
            decodeRequest(c.document);
            // Reached only when decodeRequest returns. The failure is recorded without leaving the
            // loop, so later cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::Generic) << c.name;
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(XmlRpcDecode, RequestShapeAndDepthBoundary)
{
    // Without a params element the request still carries an empty array. The id is 0, as the
    // document supplies none, and the spaces around the method name are trimmed.
    EXPECT_EQ(serializeJson(decodeRequest("<methodCall><methodName> system.listMethods </methodName></methodCall>")),
              R"({"jsonrpc":"2.0","id":0,"method":"system.listMethods","params":[]})");
    // 4 + 3 * 20 = 64 open elements: the deepest document accepted.
    Json value = decodeRequest(nestedArrays(20, "x"))["params"][0];
    for (int i = 0; i < 20; ++i) {
        // Stops the test before a value that is not an array is indexed.
        ASSERT_TRUE(value.is_array());
        // The element lives inside value, so it is copied out before value is overwritten.
        value = Json(value[0]);
    }
    EXPECT_EQ(value, "x");
}

TEST(XmlRpcEncode, Responses)
{
    struct Case {
        const char* name;
        std::string response;
        bool multicall;
        std::string body;
    };
    // Integers up to 2147483647 are written as int, and 2147483648, one past the 32-bit range, as
    // i8. Null and a missing result both become an empty string. With multicall set, an entry
    // holding code and message turns into a faultCode and faultString struct inside ordinary
    // params, not a fault document.
    const Case cases[] = {
        {"result of every kind",
         R"({"id":0,"jsonrpc":"2.0","result":[null,true,false,2147483647,-2147483648,2147483648,1e20,"a<&>\"b",{"k":[]}]})",
         false,
         "<params><param><value><array><data><value><string></string></value><value><boolean>1</boolean></value>"
         "<value><boolean>0</boolean></value><value><int>2147483647</int></value><value><int>-2147483648</int></value>"
         "<value><i8>2147483648</i8></value><value><double>1e+20</double></value>"
         "<value><string>a&lt;&amp;&gt;&quot;b</string></value>"
         "<value><struct><member><name>k</name><value><array><data></data></array></value></member></struct></value>"
         "</data></array></value></param></params>"},
        {"error becomes a fault", R"({"id":0,"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}})", false,
         "<fault><value><struct><member><name>faultCode</name><value><int>-32602</int></value></member>"
         "<member><name>faultString</name><value><string>Invalid params.</string></value></member></struct></value></fault>"},
        {"not an object", "[1]", false,
         "<fault><value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
         "<member><name>faultString</name><value><string></string></value></member></struct></value></fault>"},
        {"multicall entries", R"({"id":0,"jsonrpc":"2.0","result":[[1],{"code":1,"message":"x"}]})", true,
         "<params><param><value><array><data><value><array><data><value><int>1</int></value></data></array></value>"
         "<value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
         "<member><name>faultString</name><value><string>x</string></value></member></struct></value>"
         "</data></array></value></param></params>"},
        {"no result member", R"({"id":0})", false,
         "<params><param><value><string></string></value></param></params>"},
    };
    for (const auto& c : cases) {
        auto response = parseJson(c.response);
        // The next statement dereferences the response, so a failed parse must end the test here.
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(encodeResponse(*response, c.multicall),
                  "<?xml version=\"1.0\"?><methodResponse>" + c.body + "</methodResponse>")
            << c.name;
    }
}

TEST(XmlRpcEncode, DropsBytesXmlCannotCarryAndRepairsUtf8)
{
    // Built directly because JSON text cannot hold these raw bytes unescaped.
    Json response = Json::object();
    // The explicit length 7 keeps the bytes after the NUL, which would otherwise end the string at
    // "a". The literal is split because the c would be read as another hex digit of the \x1b
    // escape.
    response["result"] = std::string("a\0b\x1b" "c\t\xFF", 7);
    // NUL and 0x1B vanish, the tab stays, and the lone 0xFF, never valid in UTF-8, becomes U+FFFD,
    // the bytes EF BF BD.
    EXPECT_EQ(encodeResponse(response, false),
              "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>abc\t\xEF\xBF\xBD"
              "</string></value></param></params></methodResponse>");
}

}  // namespace
}  // namespace tulvo::rpc::xml
