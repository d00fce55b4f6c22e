// Forms as records: a form bound to a job rule by a field table, loaded in one message and
// read back in one; a read that does not come back whole leaves the record as it was.
#include <gtest/gtest.h>

#include "LoopbackShell.h"
#include "foundation/Text.h"
#include "platform/Form.h"
#include "platform/HtmlCtrl.h"
#include "store/JobRule.h"

using namespace rz;

namespace {

// A page control that navigates to Form.html on its first update.
class FormPage : public CRizedeHtmlCtrl {
 public:
  explicit FormPage(CPageHost& host) : CRizedeHtmlCtrl(host) {}
  void OnInitialUpdate() override { NavigatePage(u"Form.html"); }
};

// The accessor KeyField uses to reach the JobRule inside a record. Here the record is the rule
// itself.
void* Rule(JobRule& r) { return &r; }

// Binds five page elements by key into JobRuleFields, then appends one hand-written list field for
// the list URLs.
FormTable<JobRule> Table() {
  const auto& t = JobRuleFields();
  FormTable<JobRule> table = {
      KeyField<JobRule>(u"JobName", FormKind::Value, t, Rule, u"JobName"),
      KeyField<JobRule>(u"GatherInterval", FormKind::Value, t, Rule, u"GatherInterval"),
      KeyField<JobRule>(u"isGather", FormKind::Box, t, Rule, u"IsGather"),
      KeyField<JobRule>(u"publishOrderType", FormKind::Radio, t, Rule, u"PublishOrder"),
      KeyField<JobRule>(u"Charset", FormKind::Pick, t, Rule, u"Charset"),
  };
  FormField<JobRule> urls;
  urls.element = u"urllist";
  urls.kind = FormKind::List;
  // Each URL becomes an option whose text and value are both that URL, in list order.
  urls.get = [](JobRule& r) {
    FormValue v;
    for (const auto& u : r.ListUrlRex.Urls) v.options.emplace_back(u, u);
    v.number = -1;
    return v;
  };
  // Rebuilds the URL list from the option texts in order; option values are ignored.
  urls.set = [](JobRule& r, const FormValue& v) {
    r.ListUrlRex.Urls.clear();
    for (const auto& [text, value] : v.options) r.ListUrlRex.Urls.push_back(text);
  };
  table.push_back(urls);
  return table;
}

struct Forms : ::testing::Test {
  CUiLoop loop;
  std::unique_ptr<CPageHost> host;
  std::unique_ptr<FormPage> page;
  void SetUp() override {
    loop.Start();
    host = std::make_unique<CPageHost>(loop);
    // The short read timeout lets the reads that get no answer fail quickly.
    host->SetReadTimeout(std::chrono::milliseconds(300));
    // The page is created and opened on the UI loop thread, as it is destroyed in TearDown, where
    // the page goes before the host.
    loop.Send([&] {
      page = std::make_unique<FormPage>(*host);
      host->OpenPage(*page, {{"place", "tab"}});
    });
  }
  void TearDown() override {
    loop.Send([&] {
      page.reset();
      host.reset();
    });
    loop.Quit();
    loop.Join();
  }
  // The empty Send calls between steps let the UI loop handle the connection, then the ready
  // message, before the shell is used.
  std::shared_ptr<rztest::LoopbackShell> Shell() {
    auto shell = rztest::LoopbackShell::Connect(*host);
    loop.Send([] {});
    shell->Ready(page->PageId(), "/Html/Form.html");
    loop.Send([] {});
    return shell;
  }
  JobRule Sample() {
    JobRule r;
    // Quotes and angle brackets in the name check that text survives the round trip unescaped.
    r.JobName = u"任务 \"一\" <b>";
    r.GatherInterval = 1500;
    // IsGather 7 shows how a checked box is read: as 1 into a fresh record, but keeping 7 in the
    // record it came from.
    r.IsGather = 7;  // checked, and not 1
    r.PublishOrder = 2;
    r.Charset = u"big5";
    r.ListUrlRex.Urls = {u"http://a.example/list_<1,3,0,1>.html", u"#FILE#/srv/urls.txt"};
    return r;
  }
};

}  // namespace

TEST_F(Forms, ARecordComesBackAsItWasLoaded) {
  auto shell = Shell();
  const JobRule loaded = Sample();
  JobRule copy = loaded;
  FormReadError error;
  loop.Send([&] {
    LoadForm(*page, u"job", Table(), copy);
    JobRule back;
    EXPECT_TRUE(ReadForm(*page, Table(), back, error)) << pcutil::Utf16ToUtf8(error.message);
    EXPECT_EQ(back.JobName, loaded.JobName);
    EXPECT_EQ(back.GatherInterval, 1500);
    EXPECT_EQ(back.IsGather, 1) << "a fresh record takes the box as 1";
    EXPECT_EQ(back.PublishOrder, 2);
    EXPECT_EQ(back.Charset, u"big5");
    EXPECT_EQ(back.ListUrlRex.Urls, loaded.ListUrlRex.Urls);
    // Read into the record it came from, a checked box keeps the value it had.
    EXPECT_TRUE(ReadForm(*page, Table(), copy, error));
    EXPECT_EQ(copy, loaded);
  });
  // The user unchecks the box, picks no radio and types a name.
  shell->Field("isGather") = 0;
  // Setting -1 means no radio is checked, and the read keeps the record's PublishOrder of 2.
  shell->Field("publishOrderType") = -1;
  shell->Field("JobName") = "新名称";
  loop.Send([&] {
    EXPECT_TRUE(ReadForm(*page, Table(), copy, error));
    EXPECT_EQ(copy.IsGather, 0);
    EXPECT_EQ(copy.PublishOrder, 2) << "no radio checked keeps the value";
    EXPECT_EQ(copy.JobName, u"新名称");
  });
}

TEST_F(Forms, AReadThatDoesNotComeBackWholeChangesNothing) {
  const JobRule before = Sample();
  JobRule draft = before;
  FormReadError error;
  // No shell at all: the page cannot answer.
  loop.Send([&] { EXPECT_FALSE(ReadForm(*page, Table(), draft, error)); });
  EXPECT_NE(error.message.find(u"页面没有回应"), std::u16string::npos);
  EXPECT_EQ(draft, before);

  auto shell = Shell();
  loop.Send([&] { LoadForm(*page, u"job", Table(), draft); });
  struct Case {
    const char* why;
    std::function<void()> change;
    const char16_t* message;
    const char* field;  // the field the error is shown at, or ""
  } cases[] = {
      {"a number field holding text", [&] { shell->Field("GatherInterval") = "12abc"; }, u"请按提示修改",
       "GatherInterval"},
      {"a value of another shape", [&] { shell->Field("urllist") = "not a list"; }, u"请按提示修改", "urllist"},
      {"a field the page lacks", [&] { shell->Drop("Charset"); }, u"Charset", ""},
      {"a page that hangs", [&] { shell->Mute(); }, u"页面没有回应", ""},
  };
  // Each case reloads the draft, changes JobName in the page and then breaks one thing. The failed
  // read must not apply even the valid new name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    loop.Send([&] { LoadForm(*page, u"job", Table(), draft); });
    shell->Field("JobName") = "changed in the page";
    c.change();
    loop.Send([&] { EXPECT_FALSE(ReadForm(*page, Table(), draft, error)); });
    EXPECT_NE(error.message.find(c.message), std::u16string::npos) << pcutil::Utf16ToUtf8(error.message);
    // Only the first two cases point the error at a field, so the field check is skipped when
    // field is empty.
    if (*c.field) EXPECT_EQ(error.fields.count(pcutil::Utf8ToUtf16(c.field)), 1u);
    EXPECT_EQ(draft, before) << "nothing of the read was used";
  }
}

TEST(FormValues, ShapesPerKind) {
  struct Case {
    FormKind kind;
    Json json;
    bool ok;
  } cases[] = {
      {FormKind::Value, "text", true},      {FormKind::Value, 12, false},
      {FormKind::Box, 1, true},             {FormKind::Box, "1", false},
      {FormKind::Radio, -1, true},          {FormKind::Radio, 1.5, false},
      {FormKind::Pick, "utf-8", true},      {FormKind::Pick, Json::object(), false},
      {FormKind::List, {{"options", Json::array({Json::array({"a", "b"})})}, {"selected", 0}}, true},
      {FormKind::List, {{"options", Json::array({Json::array({"a"})})}, {"selected", 0}}, false},
      {FormKind::Pairs, {{"options", Json::array()}}, false},
      {FormKind::Radio, 1LL << 40, false},
  };
  for (const auto& c : cases) {
    FormValue v;
    EXPECT_EQ(ParseFormValue(c.kind, c.json, v), c.ok) << FormKindName(c.kind) << " " << c.json.dump();
  }
  // Surrounding spaces and a leading sign are accepted, and 2147483646 passes. A space after the
  // sign, a fraction, trailing text, an empty text and 99999999999 are all rejected.
  for (const char16_t* good : {u"0", u" 12 ", u"-7", u"+3", u"2147483646"}) EXPECT_TRUE(IsWholeNumber(good));
  for (const char16_t* bad : {u"", u"12abc", u"1.5", u"- 1", u"99999999999", u"abc"}) EXPECT_FALSE(IsWholeNumber(bad));
}
