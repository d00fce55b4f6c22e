// The job editor's forms walked against the rule's field tables: a rule with a value of its own
// in every key goes through the rule file, then onto the editor page (and its multi-page
// dialog) and is read back into the draft of another rule. Every key either comes back with
// the value that was shown, or is one of the keys the page does not show, which keep the value
// of the rule being edited. A key added to the tables later fails here until it is put on the
// page or named below.
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "FieldWalk.h"
#include "LoopbackShell.h"
#include "Sandbox.h"
#include "app/Collector.h"
#include "app/EditJobView.h"
#include "app/EditorDialogs.h"
#include "collect/PostProcess.h"
#include "foundation/Text.h"

using pcutil::Utf16ToUtf8;

namespace {

// Keys the editor page does not show (paths below the rule; labels, web and database targets
// by their first item, which is the one the page edits).
const std::set<std::string> kNotOnThePage = {
    "/Type",  // the kind of job is fixed when it is made
    "/JobId",
    "/ListUrlRex/ThreadCount",
    "/Report",
    "/UseAnonymous",  // FTP logins beyond the page's server, user and password
    "/UsePassive",
    "/ContentRex/LabelRex[0]/Id",
    "/ContentRex/LabelRex[0]/LabelNotRepeat",
    "/ContentRex/LabelRex[0]/Original[0]/Id",  // which rewrite rule: chosen from the list
    "/ContentRex/LabelRex[0]/Original[0]/Name",
    "/ContentRex/LabelRex[0]/Original[0]/Help",
    "/ContentRex/LabelRex[0]/Original[0]/ParamNum",
    "/ContentRex/LabelRex[0]/Original[0]/HelpUrl",
    "/WebPublish[0]/Name",
    "/WebPublish[0]/ModuleType",
    "/WebPublish[0]/SqlHost",
    "/WebPublish[0]/SqlDb",
    "/WebPublish[0]/Port",
    "/WebPublish[0]/TablePre",
    "/WebPublish[0]/ListName",  // follows the category chosen
    "/WebPublish[0]/LocalPath",
    "/WebPublish[0]/FileNameTmpl",
    "/WebPublish[0]/ContentTmpl",
    "/DBPublish[0]/Name",
    "/DBPublish[0]/Charset",
    "/DBPublish[0]/PostHost",
    "/DBPublish[0]/ListId",
    "/DBPublish[0]/ListName",
    "/DBPublish[0]/ListIds[0]/ListId",
    "/DBPublish[0]/ListIds[0]/ListName",
    "/DBPublish[0]/Param1",
    "/DBPublish[0]/Param2",
    "/DBPublish[0]/Cookies",
    "/DBPublish[0]/IsUserCookies",
    "/DBPublish[0]/WebTestTitle",
    "/DBPublish[0]/WebTestContent",
    "/DBPublish[0]/IsWebLogin",
    "/DBPublish[0]/LocalPath",
    "/DBPublish[0]/FileNameTmpl",
    "/DBPublish[0]/ContentTmpl",
    "/LocalFilePublish/Name",
    "/LocalFilePublish/ModuleType",
    "/LocalFilePublish/SqlHost",
    "/LocalFilePublish/SqlDb",
    "/LocalFilePublish/SqlUser",
    "/LocalFilePublish/SqlPsw",
    "/LocalFilePublish/Port",
    "/LocalFilePublish/TablePre",
    "/LocalFilePublish/Charset",
    "/LocalFilePublish/PostHost",
    "/LocalFilePublish/ListId",
    "/LocalFilePublish/ListName",
    "/LocalFilePublish/ListIds[0]/ListId",
    "/LocalFilePublish/ListIds[0]/ListName",
    "/LocalFilePublish/Param1",
    "/LocalFilePublish/Param2",
    "/LocalFilePublish/Cookies",
    "/LocalFilePublish/IsUserCookies",
    "/LocalFilePublish/WebTestTitle",
    "/LocalFilePublish/WebTestContent",
    "/LocalFilePublish/IsWebLogin",
};

void ZeroInts(const rz::RecordView& v) {
  for (size_t i = 0; i < v.Size(); ++i) {
    const rz::Field& f = v.At(i);
    if (f.writeOnly) continue;
    if (f.IsScalar() && f.ops->IsInt()) v.Set(i, u"0");
    else if (f.kind == rz::FieldKind::Record) ZeroInts(v.Sub(i));
    else if (f.kind == rz::FieldKind::Records)
      for (size_t n = 0; n < v.Count(i); ++n) ZeroInts(v.Item(i, n));
  }
}

// Compares the rule read back (`got`) with the one shown (`shown`) and the one edited
// (`edited`), key by key. Keys that kept the edited value go to `kept`; a key with a value of
// neither is a fault, except a box: a number shown as checked comes back as 1.
void Walk(const rz::RecordView& shown, const rz::RecordView& edited, const rz::RecordView& got,
          const std::string& path, std::set<std::string>& kept, std::vector<std::string>& wrong) {
  for (size_t i = 0; i < got.Size(); ++i) {
    const rz::Field& f = got.At(i);
    if (f.writeOnly) continue;
    const std::string here = path + "/" + Utf16ToUtf8(f.key);
    if (f.IsScalar()) {
      const std::u16string value = got.Get(i);
      if (value == shown.Get(i)) continue;
      if (value == edited.Get(i)) kept.insert(here);
      else if (!(f.ops->IsInt() && value == u"1")) wrong.push_back(here + " = " + Utf16ToUtf8(value));
    } else if (f.IsList()) {
      if (got.List(i) == shown.List(i)) continue;
      if (got.List(i) == edited.List(i)) kept.insert(here);
      else wrong.push_back(here);
    } else if (f.kind == rz::FieldKind::Record) {
      Walk(shown.Sub(i), edited.Sub(i), got.Sub(i), here, kept, wrong);
    } else {
      // A list the page shows whole comes back whole.
      bool whole = got.Count(i) == shown.Count(i);
      for (size_t n = 0; whole && n < got.Count(i); ++n)
        whole = fieldwalk::FirstDifference(shown.Item(i, n), got.Item(i, n)).empty();
      if (whole) continue;
      // The page edits the first item; the others stay as the edited rule has them.
      if (got.Count(i) != edited.Count(i)) {
        wrong.push_back(here + ": item count");
        continue;
      }
      if (got.Count(i) == 0) continue;
      Walk(shown.Item(i, 0), edited.Item(i, 0), got.Item(i, 0), here + "[0]", kept, wrong);
      for (size_t n = 1; n < got.Count(i); ++n) {
        std::set<std::string> rest;
        std::vector<std::string> faults;
        Walk(edited.Item(i, n), edited.Item(i, n), got.Item(i, n), "", rest, faults);
        if (!faults.empty()) wrong.push_back(here + "[" + std::to_string(n) + "]" + faults.front());
      }
    }
  }
}

}  // namespace

TEST(EditorForms, EveryKeyRoundTripsThroughTheFileAndThePage) {
  rztest::Sandbox box;
  rz::CUiLoop loop;
  loop.Start();
  {
    rz::CPageHost host(loop);
    rz::CMainFrame frame(host);
    rz::CCollectorUi ui(frame);
    loop.Send([&] {
      frame.Create();
      ui.Create();
    });
    const auto& table = rz::JobRuleFields();

    // The rule shown: a value of its own in every key, through the file first.
    rz::JobRule written;
    int counter = 0;
    ASSERT_GT(fieldwalk::FillDistinct(rz::RecordView(table, written), &counter), 150);
    // Values the page offers for the keys it shows as a choice.
    const auto& filters = rz::HtmlTagFilterTable();
    written.DBPublish[0].ModuleType = u"SQL Server";
    written.LocalFilePublish.ModuleName = u"html";
    written.ContentRex.LabelRex[0].HtmlTags = {filters[0].Pattern, filters[3].Pattern};
    auto read = rz::ParseJobRule(rz::JobRuleXml(written));
    ASSERT_TRUE(read);
    rz::JobRule shown = *read;
    ASSERT_EQ(fieldwalk::FirstDifference(rz::RecordView(table, written), rz::RecordView(table, shown)), "");

    // The rule being edited: other texts, every number 0.
    rz::JobRule edited;
    counter = 5000;
    fieldwalk::FillDistinct(rz::RecordView(table, edited), &counter);
    ZeroInts(rz::RecordView(table, edited));
    edited.DBPublish[0].ModuleType = u"MySql";
    edited.LocalFilePublish.ModuleName = u"txt";
    edited.ContentRex.LabelRex[0].HtmlTags = {filters[5].Pattern};

    std::unique_ptr<rz::CEditJobView> view;
    std::shared_ptr<rztest::LoopbackShell> shell;
    rz::EditorDraft got;
    loop.Send([&] {
      ui.Store.AddSite(shown.SiteId, shown.SiteName)->Type = shown.Type;
      view = std::make_unique<rz::CEditJobView>(host, frame, *ui.Left(), ui.Store, edited, false);
      host.OpenPage(*view, {{"place", "tab"}});
    });
    shell = rztest::LoopbackShell::Connect(host);
    loop.Send([] {});
    shell->Ready(view->PageId(), "/Html/Cache/EditJobView.html");
    loop.Send([&] {
      rz::EditorDraft show = rz::DraftOf(shown, rz::PlanJob{});
      show.origin = 0;  // the first chosen rewrite rule's parameters are shown
      got = rz::DraftOf(edited, rz::PlanJob{});
      got.origin = 0;
      rz::FormReadError error;
      rz::LoadForm(*view, u"job", view->JobForm(), show);
      rz::LoadForm(*view, u"label", view->LabelForm(), show);
      ASSERT_TRUE(rz::ReadForm(*view, view->JobForm(), got, error)) << Utf16ToUtf8(error.message);
      ASSERT_TRUE(rz::ReadForm(*view, view->LabelForm(), got, error)) << Utf16ToUtf8(error.message);
      // The multi-page settings are edited in their dialog.
      rz::LoadForm(*view, u"dialog", rz::MultiPageForm(), show.rule.ContentRex.MultiPage);
      ASSERT_TRUE(rz::ReadForm(*view, rz::MultiPageForm(), got.rule.ContentRex.MultiPage, error));
    });

    rz::JobRule back = rz::RuleOf(got);
    std::set<std::string> kept;
    std::vector<std::string> wrong;
    Walk(rz::RecordView(table, shown), rz::RecordView(table, edited), rz::RecordView(table, back), "", kept, wrong);
    EXPECT_TRUE(wrong.empty()) << "keys with a value that was neither shown nor edited: " << wrong.front();
    for (const auto& key : kept)
      EXPECT_TRUE(kNotOnThePage.count(key)) << key << " is not on the editor page: show it or name it above";
    for (const auto& key : kNotOnThePage) EXPECT_TRUE(kept.count(key)) << key << " is on the page after all";

    loop.Send([&] { view.reset(); });
    ui.Stop();
    loop.Quit();
    loop.Join();
  }
}

// A rewrite rule's parameters beyond its count are shown as unused and locked; whatever the
// page sends back for them, the rule keeps what it held.
TEST(EditorForms, UnusedRewriteParametersAreShownLockedAndKept) {
  struct Case {
    int count;
    std::array<int, 3> locked;
  };
  const Case cases[] = {{-1, {1, 1, 1}}, {0, {1, 1, 1}}, {1, {0, 1, 1}}, {2, {0, 0, 1}}, {3, {0, 0, 0}}, {7, {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    rz::LabelOriginal rule;
    rule.Id = u"1000";
    rule.Name = u"段落随机排序";
    rule.Param1 = u"</p>";
    rule.Param2 = u"";
    rule.Param3 = u"3";
    rule.ParamNum = c.count;
    EXPECT_EQ(rz::OriginReadOnly(c.count), c.locked);

    const rz::LabelOriginal shown = rz::OriginParamsShown(rule);
    const std::u16string stored[] = {rule.Param1, rule.Param2, rule.Param3};
    const std::u16string onPage[] = {shown.Param1, shown.Param2, shown.Param3};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(onPage[i], c.locked[i] ? rz::kUnusedParam : stored[i]) << i;
    EXPECT_EQ(shown.Name, rule.Name);

    rz::LabelOriginal edited = shown;
    edited.Param1 = u"甲";
    edited.Param2 = u"乙";
    edited.Param3 = u"丙";
    edited.Name = u"changed";
    const rz::LabelOriginal taken = rz::OriginParamsTaken(rule, edited);
    const std::u16string typed[] = {u"甲", u"乙", u"丙"};
    const std::u16string back[] = {taken.Param1, taken.Param2, taken.Param3};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i], c.locked[i] ? stored[i] : typed[i]) << i;
    EXPECT_EQ(taken.Name, rule.Name);
    EXPECT_EQ(taken.ParamNum, c.count);
  }
}
