/*
 * Edits the user's own synonym list for one of two languages in a page. Show reads the list file
 * for a language into the "synonyms" field, and saving writes that field back through
 * SaveUserSynonyms. language_ keeps the language of the text on show, so a save writes to the file
 * last read. 确定 closes the dialog with 1 only after a successful save; 取消 closes it with 2 without
 * saving.
 */
#include "app/SynonymEditor.h"

#include <filesystem>

#include "foundation/Text.h"
#include "platform/PageHost.h"
#include "xml/XmlFile.h"

namespace rz {

namespace {
const char16_t* FileName(int language) {
  // Language 1 selects the English list; any other value, including 0, selects the Chinese one.
  return language == 1 ? u"英文同义词库.txt" : u"中文同义词库.txt";
}
}  // namespace

std::u16string UserSynonymPath(int language) {
  return pcutil::ProgramPath(std::u16string(u"User/") + FileName(language));
}

bool SaveUserSynonyms(int language, const std::u16string& text, std::u16string& error) {
  // A character the code page cannot hold would be lost on the way: refused instead.
  if (pcutil::LocalToUtf16(pcutil::Utf16ToLocal(text)) != text) {
    error = u"同义词库中有无法保存为GBK编码的字符，请删除后再保存。";
    return false;
  }
  // A folder that cannot be created is not reported here: it shows up as a failed write just
  // below.
  std::error_code ec;
  std::filesystem::create_directories(pcutil::ToFsPath(pcutil::ProgramPath(u"User")), ec);
  if (!pcutil::WriteTextFile(UserSynonymPath(language), text, pcutil::TextModeAnsi)) {
    error = u"保存同义词库失败：无法写入文件 " + UserSynonymPath(language);
    return false;
  }
  return true;
}

void CSynonymEditor::OnInitialUpdate() { NavigatePage(u"SynonymEditor.html"); }

// The fields exist only once the page has loaded, so the first Show waits for this event.
void CSynonymEditor::OnDocumentComplete(const std::u16string&) { Show(language_); }

void CSynonymEditor::Show(int language) {
  language_ = language;
  std::u16string text;
  // A list the user has not written yet starts empty; the shipped one is always used too.
  if (pcutil::ReadTextFile(UserSynonymPath(language), text, pcutil::TextModeAnsi) != 0) text.clear();
  SetValue(u"synonyms", text);
  SetText(u"fileName", UserSynonymPath(language));
  SetText(u"saveTip", u"");
  Invoke(u"FocusField", Json::array({"synonyms"}));
}

std::vector<EventEntry> CSynonymEditor::EventTable() {
  auto save = [this] {
    std::u16string error;
    if (!SaveUserSynonyms(language_, GetValue(u"synonyms"), error)) {
      SetText(u"saveTip", error);
      return false;
    }
    SetText(u"saveTip", u"保存成功");
    return true;
  };
  return {
      {kEventById, kEvChange, u"language",
       [this](const CElement&) {
         // Any value other than "1" maps to 0, which is the same split FileName makes.
         Show(GetValue(u"language") == u"1" ? 1 : 0);
         return 1;
       }},
      {kEventById, kEvClick, u"btnSave", [save](const CElement&) { save(); return 1; }},
      {kEventById, kEvClick, u"btnOk",
       [this, save](const CElement&) {
         // A failed save keeps the dialog open, with its error left in saveTip.
         if (save()) Host().EndDialog(PageId(), 1);
         return 1;
       }},
      {kEventById, kEvClick, u"btnCancel",
       [this](const CElement&) {
         Host().EndDialog(PageId(), 2);
         return 1;
       }},
  };
}

}  // namespace rz
