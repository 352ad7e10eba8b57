// Reading the request records and reducing chat-completions replies, by tables of cases.
#include <gtest/gtest.h>

#include "src/model/model_reply.hpp"

namespace nivora::model {
namespace {

// Checks by tables of cases how chat-completions replies are reduced and how request records are
// read. Each row holds JSON text and the exact text expected back, either the serialised result or
// the error. The parameterised tests parse the row, run the function under test and compare
// strings, so key order and omitted keys count as well. Two plain tests cover the null accounting
// object and the defaults of a gateway request.
Json parse(const char* text) {
  return Json::parse(text);
}

// The name becomes part of the GoogleTest name, so it must be unique in its table and use only
// letters, digits and underscores.
struct ReductionCase {
  const char* name;
  const char* reply;
  const char* expected;  // the serialised ModelReply, or the failure text
  // Tells the test how to read `expected`; rows that should succeed leave it out.
  bool fails = false;
};

class Reduction : public ::testing::TestWithParam<ReductionCase> {};

// A failing row is compared by its error text and ends there, since `reduced` then holds no reply
// to serialise.
TEST_P(Reduction, GivesTheReplyOrTheFailure) {
  const auto& c = GetParam();
  auto reduced = parse_chat_completion_reply(parse(c.reply));
  if (c.fails) {
    ASSERT_FALSE(reduced);
    EXPECT_EQ(reduced.error(), c.expected);
    return;
  }
  ASSERT_TRUE(reduced) << reduced.error();
  EXPECT_EQ(serialize_model_reply(*reduced).dump(), c.expected);
}

// In the row with bad calls, five go in and three come out: "2" has no function and another has
// the number 7 as its name. A missing id becomes "tool_call" while an empty one stays empty;
// missing arguments become "{}" and null ones "null". For cached tokens, prompt_cache_hit_tokens
// (7) wins over the nested count (9), which is used when the first is absent. Counts of 12.5 and
// -3 both read as 0. A null message gives an empty reply, but an empty `choices` is a failure.
INSTANTIATE_TEST_SUITE_P(
    Replies, Reduction,
    ::testing::Values(
        ReductionCase{
            "null_content_with_a_call",
            R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":"{\"path\": \"a\"}"}}]}}]})",
            R"({"content":"","tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\": \"a\"}"}],"input_tokens":0,"cached_input_tokens":0,"output_tokens":0})"},
        ReductionCase{
            "content_parts_joined",
            R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"},{"text":5}]}}]})",
            R"({"content":"ab","tool_calls":[],"input_tokens":0,"cached_input_tokens":0,"output_tokens":0})"},
        ReductionCase{"empty_parts", R"({"choices":[{"message":{"content":[]}}]})",
                      R"({"content":"","tool_calls":[],"input_tokens":0,"cached_input_tokens":0,"output_tokens":0})"},
        ReductionCase{"number_content", R"({"choices":[{"message":{"content":5}}]})",
                      "Неподдерживаемый формат content в ответе модели", true},
        ReductionCase{"object_content", R"({"choices":[{"message":{"content":{"text":"a"}}}]})",
                      "Неподдерживаемый формат content в ответе модели", true},
        ReductionCase{"no_choices", R"({"choices":[]})", "В ответе API нет choices[0].message", true},
        ReductionCase{"array_reply", R"([1,2])", "В ответе API нет choices[0].message", true},
        ReductionCase{"null_message", R"({"choices":[{"message":null}]})",
                      R"({"content":"","tool_calls":[],"input_tokens":0,"cached_input_tokens":0,"output_tokens":0})"},
        ReductionCase{
            "bad_calls_dropped_order_kept",
            R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"a","arguments":{"x":[1, 2]}}},{"id":"2"},{"function":{"name":7}},{"function":{"name":"b"}},{"id":"","function":{"name":"c","arguments":null}}]}}]})",
            R"({"content":"","tool_calls":[{"id":"1","name":"a","arguments":"{\"x\":[1,2]}"},{"id":"tool_call","name":"b","arguments":"{}"},{"id":"","name":"c","arguments":"null"}],"input_tokens":0,"cached_input_tokens":0,"output_tokens":0})"},
        ReductionCase{
            "usage_reasoning_finish",
            R"({"choices":[{"finish_reason":"length","message":{"content":"x","reasoning_content":""}}],"usage":{"prompt_tokens":12,"completion_tokens":30,"prompt_cache_hit_tokens":7,"prompt_tokens_details":{"cached_tokens":9},"completion_tokens_details":{"reasoning_tokens":40}}})",
            R"({"content":"x","reasoning_content":"","finish_reason":"length","tool_calls":[],"input_tokens":12,"cached_input_tokens":7,"output_tokens":30,"reasoning_tokens":40})"},
        ReductionCase{
            "counts_must_be_whole_and_non_negative",
            R"({"choices":[{"finish_reason":5,"message":{"content":"x","reasoning_content":3}}],"usage":{"prompt_tokens":12.5,"completion_tokens":-3,"prompt_tokens_details":{"cached_tokens":9}}})",
            R"({"content":"x","tool_calls":[],"input_tokens":0,"cached_input_tokens":9,"output_tokens":0})"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Serialisation, WritesTheAccountingObjectWholeEvenWhenNull) {
  ModelReply reply;
  // Sets the optional to a JSON null, which is not the same as leaving it unset: the rows above
  // have no accounting object and their output has no `nivora` key.
  reply.nivora = Json(nullptr);
  EXPECT_EQ(
      serialize_model_reply(reply).dump(),
      R"({"content":"","tool_calls":[],"input_tokens":0,"cached_input_tokens":0,"output_tokens":0,"nivora":null})");
}

struct ReaderCase {
  const char* name;
  // Chooses the reader: true for read_gateway_request, false for read_model_request.
  bool gateway;
  const char* request;
  const char* error;  // nullptr: reads
};

class Readers : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, FrameTheFirstFault) {
  const auto& c = GetParam();
  const Json request = parse(c.request);
  // The readers are called in separate branches, and only the error is carried out of them, so one
  // set of checks below serves both. Unset means that the request was read.
  std::optional<std::string> error;
  if (c.gateway) {
    auto read = read_gateway_request("gateway_chat_completion", request);
    if (!read) error = read.error();
  } else {
    auto read = read_model_request("chat_completion", request);
    if (!read) error = read.error();
  }
  if (c.error == nullptr) {
    EXPECT_FALSE(error) << *error;
  } else {
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
  }
}

// The rows fix which fault is reported when there are several. Without `model` and `messages`,
// only `model` is named; with `messages` set to 5 and `model` missing, the wrong type is reported
// first. Null is not treated alike everywhere: it is an error for `tools` and `task_id`, but
// counts as no limit for `max_tokens`. A limit of -1 is an invalid value, while 5.5 is an invalid
// type. Unknown members such as `temperature` are ignored, and the own-key request can do without
// `call_id`.
INSTANTIATE_TEST_SUITE_P(
    Requests, Readers,
    ::testing::Values(
        ReaderCase{"gateway_minimal", true, R"({"task_id":"t","call_id":"c","messages":[]})", nullptr},
        ReaderCase{"gateway_without_call_id", true, R"({"task_id":"t","messages":[]})",
                   "invalid args `request` for command `gateway_chat_completion`: missing field `call_id`"},
        ReaderCase{
            "gateway_null_task", true, R"({"task_id":null,"call_id":"c","messages":[]})",
            "invalid args `request` for command `gateway_chat_completion`: invalid type: null, expected a string"},
        ReaderCase{
            "gateway_null_tools", true, R"({"task_id":"t","call_id":"c","messages":[],"tools":null})",
            "invalid args `request` for command `gateway_chat_completion`: invalid type: null, expected a sequence"},
        ReaderCase{"own_key_negative_limit", false,
                   R"({"base_url":"u","api_key":"","model":"m","messages":[],"max_tokens":-1})",
                   "invalid args `request` for command `chat_completion`: invalid value: integer `-1`, expected u64"},
        ReaderCase{
            "own_key_fractional_limit", false,
            R"({"base_url":"u","api_key":"","model":"m","messages":[],"max_tokens":5.5})",
            "invalid args `request` for command `chat_completion`: invalid type: floating point `5.5`, expected u64"},
        ReaderCase{"own_key_null_limit_and_extra_member", false,
                   R"({"base_url":"u","api_key":"","model":"m","messages":[],"max_tokens":null,"temperature":2})",
                   nullptr},
        ReaderCase{"own_key_first_missing_field_only", false, R"({"base_url":"u","api_key":""})",
                   "invalid args `request` for command `chat_completion`: missing field `model`"},
        ReaderCase{
            "own_key_type_error_before_missing", false, R"({"base_url":"u","api_key":"","messages":5})",
            "invalid args `request` for command `chat_completion`: invalid type: integer `5`, expected a sequence"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A null `model` reads the same as a missing one, unlike a null `tools`, which the table above
// expects to fail. Missing `tools` become an empty list and a missing limit stays unset, so a
// caller can tell it from a limit of 0.
TEST(Readers, DefaultsOfTheGatewayRequest) {
  auto read = read_gateway_request("gateway_chat_completion",
                                   parse(R"({"task_id":"t","call_id":"c","messages":[{"role":"user"}],"model":null})"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->tools.empty());
  EXPECT_FALSE(read->model);
  EXPECT_FALSE(read->max_tokens);
  EXPECT_EQ(read->messages.size(), 1u);
}

}  // namespace
}  // namespace nivora::model
