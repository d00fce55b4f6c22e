// The collecting jobs the tests build: a rule named after its id that runs without pauses,
// reads its list pages between "<!--list-->" markers and takes labels between a start and an
// end string. Header only: its users link the store library already.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Text.h"
#include "store/JobRule.h"

namespace rztest {

// A label between two strings, its id its name.
inline rz::LabelRule Label(const std::u16string& name, const std::u16string& start, const std::u16string& end) {
  rz::LabelRule label;
  label.Id = name;
  label.LabelName = name;
  label.StartStr = start;
  label.EndStr = end;
  return label;
}

class RuleBuilder {
 public:
  explicit RuleBuilder(const std::string& id) {
    rule_.JobId = pcutil::Utf8ToUtf16(id);
    rule_.JobName = rule_.JobId;
    rule_.GatherInterval = 0;
    rule_.PublishInterval = 0;
  }
  // List pages whose article links stand between the list markers.
  RuleBuilder& ListPages(const std::vector<std::string>& urls) {
    rule_.ListUrlRex.Deep = 1;
    SetUrls(urls);
    rule_.ListUrlRex.CodeBegin = u"<!--list-->";
    rule_.ListUrlRex.CodeEnd = u"<!--/list-->";
    return *this;
  }
  // Addresses that are the articles themselves.
  RuleBuilder& Articles(const std::vector<std::string>& urls) {
    rule_.ListUrlRex.Deep = 0;
    SetUrls(urls);
    return *this;
  }
  // A label between two strings (ids count from 1); with images its pictures are downloaded.
  RuleBuilder& Label(const std::u16string& name, const std::u16string& start, const std::u16string& end,
                     bool images = false) {
    rz::LabelRule label = rztest::Label(name, start, end);
    label.Id = pcutil::Utf8ToUtf16(std::to_string(rule_.ContentRex.LabelRex.size() + 1));
    label.DownImg = images ? 1 : 0;
    rule_.ContentRex.LabelRex.push_back(label);
    return *this;
  }
  RuleBuilder& Threads(int collect) {
    rule_.ContentRex.ThreadCount = collect;
    return *this;
  }
  // Published items go out as CSV lines into `folder` (only there: no web target).
  RuleBuilder& Csv(const std::filesystem::path& folder, const std::u16string& line) {
    rule_.IsPublish = 1;
    rule_.EnableWebPublish = 0;
    rule_.EnableLocalFile = 1;
    rule_.LocalFilePublish.ModuleName = u"csv";
    rule_.LocalFilePublish.ModuleType = u"LocalFile";
    rule_.LocalFilePublish.LocalPath = pcutil::Utf8ToUtf16(folder.string());
    rule_.LocalFilePublish.ContentTmpl = line;
    return *this;
  }
  // The rule so far, for what the steps above do not set.
  rz::JobRule& Rule() { return rule_; }
  rz::JobRule Build() const { return rule_; }

 private:
  void SetUrls(const std::vector<std::string>& urls) {
    rule_.ListUrlRex.Urls.clear();
    for (const auto& u : urls) rule_.ListUrlRex.Urls.push_back(pcutil::Utf8ToUtf16(u));
  }
  rz::JobRule rule_;
};

}  // namespace rztest
