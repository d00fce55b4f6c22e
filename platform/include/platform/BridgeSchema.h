// The messages a shell may send over the page bridge, each described by its fields: name,
// JSON type, whether it must be there and the range or the texts it may take. A message is
// checked against its description before any of its fields is read.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rz {

enum class FieldType { Integer, Boolean, String, Object, Any };

struct FieldRule {
  std::string name;
  FieldType type = FieldType::Any;
  bool required = true;
  long long min = 0, max = 0;          // Integer: the inclusive range
  std::vector<std::string> oneOf;      // String: the texts allowed (empty: any text)
  std::vector<FieldRule> fields;       // Object: its fields (no others allowed)
};

struct MessageRule {
  std::string type;  // the value of "t"
  std::vector<FieldRule> fields;
};

// Every message type a shell may send, with its fields.
const std::vector<MessageRule>& ShellMessageRules();

// Deepest nesting of arrays and objects a message may have.
constexpr int kMaxMessageDepth = 32;

// Checks a message's text: JSON, not nested deeper than kMaxMessageDepth, an object whose "t"
// names a known type, and whose fields fit that type's rule (unknown fields are refused).
// Returns the reason of a refusal (field names only, never values), or an empty text; on
// success `out` holds the parsed message.
std::string ValidateShellMessage(const std::string& text, nlohmann::json& out);

}  // namespace rz
