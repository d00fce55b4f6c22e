/*
 * Checks every message a shell sends against the rule of its message type before anything acts on
 * it. ValidateShellMessage first counts the nesting depth on the raw text, then parses it, reads
 * the text type "t" and finds the matching rule in ShellMessageRules. CheckFields then walks the
 * message's members and CheckField tests each value, going down into nested objects. Every step
 * returns a reason for the log, or an empty text, and the parsed message is handed out only when
 * nothing was refused.
 */
#include "platform/BridgeSchema.h"

#include <climits>

namespace rz {

using Json = nlohmann::json;

namespace {

FieldRule Int(const char* name, long long min, long long max, bool required = true) {
  FieldRule r;
  r.name = name;
  r.type = FieldType::Integer;
  r.required = required;
  r.min = min;
  r.max = max;
  return r;
}

FieldRule Bool(const char* name, bool required = true) {
  FieldRule r;
  r.name = name;
  r.type = FieldType::Boolean;
  r.required = required;
  return r;
}

FieldRule Text(const char* name, std::vector<std::string> oneOf = {}, bool required = true) {
  FieldRule r;
  r.name = name;
  r.type = FieldType::String;
  r.required = required;
  r.oneOf = std::move(oneOf);
  return r;
}

FieldRule Object(const char* name, std::vector<FieldRule> fields, bool required) {
  FieldRule r;
  r.name = name;
  r.type = FieldType::Object;
  r.required = required;
  r.fields = std::move(fields);
  return r;
}

FieldRule AnyValue(const char* name, bool required) {
  FieldRule r;
  r.name = name;
  r.type = FieldType::Any;
  r.required = required;
  return r;
}

// Page ids start at 1, so 0 and negative ids are refused.
FieldRule Page() { return Int("page", 1, INT_MAX); }

const char* TypeName(FieldType type) {
  switch (type) {
    case FieldType::Integer: return "an integer";
    case FieldType::Boolean: return "true or false";
    case FieldType::String: return "a text";
    case FieldType::Object: return "an object";
    case FieldType::Any: return "a value";
  }
  return "a value";
}

// A name from the message, fit for a log line: quoted, escaped and short.
std::string Quoted(const std::string& name) {
  // ensure_ascii with the replace handler turns invalid UTF-8 and non-ASCII into plain escapes, so
  // the log line stays ASCII. A dump of 60 characters is cut to 44 plus `..."`, 48 in all.
  std::string text = Json(name).dump(-1, ' ', true, Json::error_handler_t::replace);
  if (text.size() > 48) text = text.substr(0, 44) + "...\"";
  return text;
}

std::string CheckFields(const Json& object, const std::vector<FieldRule>& rules,
                        const std::string& where, bool skipType);

std::string CheckField(const Json& value, const FieldRule& rule, const std::string& where) {
  const std::string field = where + "field '" + rule.name + "'";
  switch (rule.type) {
    case FieldType::Integer: {
      // Whole numbers only: 1.0 is a float in JSON text and refused like 1.5.
      if (!value.is_number_integer()) return field + " must be " + TypeName(rule.type);
      bool inRange = false;
      // An unsigned value above LLONG_MAX cannot be read as long long, so inRange stays false. For
      // example 2^63 is refused whatever the rule's bounds, while negative integers take the
      // signed path.
      if (!value.is_number_unsigned() || value.get<unsigned long long>() <= LLONG_MAX) {
        const long long n = value.get<long long>();
        inRange = n >= rule.min && n <= rule.max;
      }
      if (!inRange)
        return field + " out of range " + std::to_string(rule.min) + ".." + std::to_string(rule.max);
      return {};
    }
    case FieldType::Boolean:
      return value.is_boolean() ? std::string() : field + " must be " + TypeName(rule.type);
    case FieldType::String: {
      if (!value.is_string()) return field + " must be " + TypeName(rule.type);
      if (rule.oneOf.empty()) return {};
      const auto& text = value.get_ref<const std::string&>();
      for (const auto& allowed : rule.oneOf)
        if (text == allowed) return {};
      return field + " is not one of the allowed texts";
    }
    case FieldType::Object:
      if (!value.is_object()) return field + " must be " + TypeName(rule.type);
      return CheckFields(value, rule.fields, field + ": ", false);
    case FieldType::Any:
      return {};
  }
  return {};
}

std::string CheckFields(const Json& object, const std::vector<FieldRule>& rules,
                        const std::string& where, bool skipType) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Only the top level skips "t", because ValidateShellMessage has already read it. A nested
    // object that holds "t" needs a rule for it.
    if (skipType && it.key() == "t") continue;
    const FieldRule* rule = nullptr;
    for (const auto& r : rules)
      if (r.name == it.key()) rule = &r;
    // The first member that fails ends the check. nlohmann::json keeps object members sorted by
    // key, so that is the first failing key in key order.
    if (!rule) return where + "unknown field " + Quoted(it.key());
    std::string reason = CheckField(it.value(), *rule, where);
    if (!reason.empty()) return reason;
  }
  // Required fields are looked at only after every sent member has passed, so a badly typed field
  // is reported before a missing one.
  for (const auto& r : rules)
    if (r.required && !object.contains(r.name)) return where + "field '" + r.name + "' missing";
  return {};
}

// Nesting depth of arrays and objects, counted on the text so that a deep message is refused
// before anything recursive (parsing, copying, freeing) ever sees it.
bool NestedTooDeep(const std::string& text, int limit) {
  // Brackets inside strings are not counted, and a backslash skips the character after it, so an
  // escaped quote does not end the string. For example, `{"a":[{"b":"[["}]}` reaches depth 3.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

const std::vector<MessageRule>& ShellMessageRules() {
  // The table is built once, on the first call. The id bound (1LL << 53) - 1 is 9007199254740991.
  static const std::vector<MessageRule> rules = {
      {"ready", {Page(), Text("url")}},
      {"event",
       {Page(), Int("e", INT_MIN, INT_MAX), Text("sink", {"doc", "element"}),
        Int("entry", -1, INT_MAX, false),
        Object("src", {Text("id", {}, false), Text("name", {}, false), Text("tag", {}, false)},
               false)}},
      {"key", {Page(), Int("code", 0, 65535), Bool("ctrl")}},
      // Call ids are counted up from 1 and must stay exact in a JavaScript number.
      {"reply",
       {Int("id", 1, (1LL << 53) - 1), Bool("ok"), AnyValue("result", false),
        Text("error", {}, false)}},
      {"command", {Int("id", 0, 65535)}},
      {"tab", {Page(), Text("action", {"click", "close", "dblclick"})}},
      {"dialog.cancel", {Page()}},
      {"layout", {Int("leftWidth", 0, 65535)}},
  };
  return rules;
}

std::string ValidateShellMessage(const std::string& text, Json& out) {
  // Resetting first means any refusal leaves `out` null rather than holding an earlier message.
  out = Json();
  if (NestedTooDeep(text, kMaxMessageDepth))
    return "nested deeper than " + std::to_string(kMaxMessageDepth) + " levels";
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) return "not JSON";
  if (!message.is_object()) return "not a JSON object";
  auto t = message.find("t");
  if (t == message.end()) return "no message type 't'";
  if (!t->is_string()) return "message type 't' must be a text";
  const std::string& type = t->get_ref<const std::string&>();
  // The first rule whose type matches decides, and a type that no rule names is refused after the
  // loop.
  for (const auto& rule : ShellMessageRules()) {
    if (rule.type != type) continue;
    std::string reason = CheckFields(message, rule.fields, rule.type + ": ", true);
    if (!reason.empty()) return reason;
    out = std::move(message);
    return {};
  }
  return "unknown message type " + Quoted(type);
}

}  // namespace rz
